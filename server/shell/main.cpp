#include "QtTranslation.h"
#include "ServerApplication.h"

#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // QApplication has taken its own options out of argv; what is left is ours.
    ferrow::StartOptions options;
    try {
        options = ferrow::StartOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "FerrowServer: %s\n", error.what());
        return 64;
    }
    // Listing is ferrowd's: the window's program has no output an operator reads, so the option
    // would do nothing here.
    if (options.listSetAside) {
        std::fprintf(stderr, "FerrowServer: unknown option '--list-set-aside' (ferrowd --list-set-aside lists them)\n%s",
                     ferrow::StartOptions::usage("FerrowServer", false).c_str());
        return 64;
    }
    if (options.help || options.version) {
        std::fputs(options.help ? ferrow::StartOptions::usage("FerrowServer", false).c_str()
                                : "FerrowServer 1.0\n",
                   stdout);
        return 0;
    }
    ferrow::installQtTranslation();
    return ferrow::runServer(options);
}
