#pragma once

namespace ferrow {

// Qt's own texts (standard buttons, file dialogs, context menus) in Russian, as the rest of the
// program speaks. Looks beside the program first (translations\qtbase_ru.qm in the Windows
// package), then in Qt's own translations folder (Debian's qt6-translations-l10n). Returns
// whether a translation was installed; without one Qt's texts stay English and nothing else
// changes. Needs the application object.
bool installQtTranslation();

} // namespace ferrow
