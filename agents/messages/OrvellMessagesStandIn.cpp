// The stand-in of the Messages app's data, for a person trying Orvell on this computer:
//
//   OrvellMessagesStandIn create [--sample]       an empty database (or a few sample chats)
//   OrvellMessagesStandIn receive <handle> <text> a message from someone, which the Messages
//                                                 agent reports as received
//   OrvellMessagesStandIn chats                   the chats and how many messages each holds
//
// The database lives under $XDG_DATA_HOME/Orvell Stand-ins/Messages, where the agent reads it.

#include <cstdio>
#include <exception>
#include <string>

#include "agents/messages/MessagesStandIn.hpp"
#include "platform/process/ProcessStartup.hpp"

namespace {

int usage() {
    std::fputs(
        "usage: OrvellMessagesStandIn create [--sample]\n"
        "       OrvellMessagesStandIn receive <handle> <text>\n"
        "       OrvellMessagesStandIn chats\n",
        stderr);
    return 2;
}

int run(int argc, char** argv) {
    using orvell::MessagesStandIn;
    const auto now = std::chrono::system_clock::now();
    const std::filesystem::path home = MessagesStandIn::home();
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "create" && (argc == 2 || (argc == 3 && std::string(argv[2]) == "--sample"))) {
        if (!MessagesStandIn::create(home, argc == 3, now)) {
            std::puts("The stand-in Messages database is there already.");
            return 0;
        }
        std::printf("Made %s\n", MessagesStandIn::databaseFile(home).c_str());
        return 0;
    }
    if (command == "receive" && argc == 4) {
        MessagesStandIn::receive(home, argv[2], argv[3], now);
        std::puts("Received.");
        return 0;
    }
    if (command == "chats" && argc == 2) {
        for (const MessagesStandIn::Chat& chat : MessagesStandIn::chats(home)) {
            std::printf("%s\t%s\t%lld\n", chat.guid.c_str(), chat.name.c_str(),
                        static_cast<long long>(chat.messages));
        }
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    orvell::prepareProcess();
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "OrvellMessagesStandIn: %s\n", error.what());
        return 1;
    }
}
