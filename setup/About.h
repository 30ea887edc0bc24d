#pragma once

#include "AboutForm.h"

namespace ferrow {

// Basewright's About window: its own description and a "Выход" button; it keeps the
// framework's default style, since the main window's style book is not applied here.
class TformAbout : public TformAboutBase {
    Q_OBJECT
public:
    explicit TformAbout(QWidget* parent = nullptr);
};

extern TformAbout* formAbout;

} // namespace ferrow
