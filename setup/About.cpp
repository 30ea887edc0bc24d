/*
 * Sets up the About window with this setup tool's description and a fixed 408 by 284 size.
 */
#include "About.h"

namespace ferrow {

TformAbout* formAbout = nullptr;

TformAbout::TformAbout(QWidget* parent)
    : TformAboutBase(
          QStringLiteral("Программа создает таблицы в базе данных для работы с программой FerrowServer"),
          QStringLiteral("Panel"), parent) {
    setFixedSize(408, 284);
}

} // namespace ferrow
