/*
 * Routes OpenURL through a replaceable process-wide opener. When one is set it receives the text;
 * otherwise Platform::openWithSystem receives it as UTF-8.
 */
#include "UnitOpenURLinBrowers.h"

#include "Platform.h"

namespace ferrow {

namespace {
TBrowser::Opener& opener() {
    static TBrowser::Opener o;
    return o;
}
} // namespace

void TBrowser::setOpener(Opener o) {
    opener() = std::move(o);
}

void TBrowser::OpenURL(const QString& URL) {
    if (opener()) {
        opener()(URL);
        return;
    }
    Platform::openWithSystem(URL.toStdString());
}

} // namespace ferrow
