// OrvellDevService: the development stand-in of the Orvell web service, on 127.0.0.1.
//
//   OrvellDevService [--port N] [--account-label TEXT] [--call-grace-seconds N]
//
// --call-grace-seconds: how long past a call's deadline /dev/call waits for the result (5).
// The first line on standard output is "Listening on http://127.0.0.1:<port>". It serves until
// SIGINT or SIGTERM.

#include <sys/prctl.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "devservice/DevService.hpp"
#include "platform/process/ProcessStartup.hpp"

namespace {

int usage() {
    std::cerr << "usage: OrvellDevService [--port N] [--account-label TEXT] "
                 "[--call-grace-seconds N]\n";
    return 2;
}

// A whole decimal number, or none.
std::optional<unsigned> number(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    orvell::prepareProcess();
    // Nothing checks this program's file from /proc, so it can keep other processes out of its
    // memory.
    ::prctl(PR_SET_DUMPABLE, 0);
    orvell::DevServiceOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string_view value = argv[++i];
        if (argument == "--port") {
            const auto port = number(value);
            if (!port || *port > 65535) {
                return usage();
            }
            options.port = static_cast<std::uint16_t>(*port);
        } else if (argument == "--call-grace-seconds") {
            const auto seconds = number(value);
            if (!seconds || *seconds > 3600) {
                return usage();
            }
            options.callGrace = std::chrono::seconds(*seconds);
        } else if (argument == "--account-label") {
            options.accountLabel = std::string(value);
        } else {
            return usage();
        }
    }

    // Signals are taken by sigwait below, never by a handler on the service's thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    orvell::DevService service(options);
    try {
        service.start();
    } catch (const std::exception& error) {
        std::cerr << "OrvellDevService: " << error.what() << "\n";
        return 1;
    }
    std::cout << "Listening on " << service.baseURL() << std::endl;

    int received = 0;
    sigwait(&stopSignals, &received);
    service.stop();
    return 0;
}
