#include "DaemonSettings.h"
#include "FerrowDaemon.h"
#include "StartOptions.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

void writeLine(const std::string& line) {
    // One write per line, flushed: a service manager's journal or a pipe sees each line at once.
    const std::string text = line + '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[]) {
    using namespace ferrow;
    StartOptions options;
    try {
        options = StartOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "ferrowd: " << error.what() << '\n';
        return StartError::Usage;
    }
    if (options.help) {
        std::cout << StartOptions::usage("ferrowd", true);
        return 0;
    }
    if (options.version) {
        std::cout << "ferrowd " FERROW_VERSION "\n";
        return 0;
    }
    FerrowDaemon daemon(options, writeLine);
    try {
        daemon.start();
    } catch (const StartError& error) {
        std::cerr << "ferrowd: " << error.what() << '\n';
        return error.code();
    }
    daemon.run();
    return 0;
}
