#pragma once

#include "AboutForm.h"
#include "Globals.h"

namespace ferrow {

// The server's About window: its description, the close action of the server's commands, and
// the server's theme.
class TformAbout : public TformAboutBase {
    Q_OBJECT
public:
    explicit TformAbout(QWidget* parent = nullptr);

    void FormCreate();
};

} // namespace ferrow
