#pragma once

#include <QString>

#include <functional>

namespace ferrow {

// Asks the system to open a file or address with the program associated with it, and neither
// waits for that program nor reports anything.
class TBrowser {
public:
    void* Handle = nullptr; // owner window for the shell; never set, so the call runs without one

    void OpenURL(const QString& URL);

    using Opener = std::function<void(const QString&)>;
    // Tests capture the text here; an empty opener restores the system's.
    static void setOpener(Opener opener);
};

} // namespace ferrow
