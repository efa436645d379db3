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
#include "platform/process/CommandLine.hpp"

namespace {

const orvell::ProgramUsage kUsage{
    "OrvellMessagesStandIn",
    {"create [--sample]", "receive HANDLE TEXT", "chats"},
    "Makes and fills the Messages database that the Messages agent reads on this computer:\n"
    "$XDG_DATA_HOME/Orvell Stand-ins/Messages/Library/Messages/chat.db. \"create\" makes an\n"
    "empty one (--sample: with a few chats), \"receive\" adds a message from HANDLE (a phone\n"
    "number or an e-mail address), which the agent reports as received, and \"chats\" lists\n"
    "the chats with how many messages each holds.\n"};

int run(const std::vector<std::string>& arguments) {
    using orvell::MessagesStandIn;
    const auto now = std::chrono::system_clock::now();
    const std::filesystem::path home = MessagesStandIn::home();
    const std::string command = arguments.empty() ? "" : arguments[0];
    const std::size_t count = arguments.size();
    if (command == "create" && (count == 1 || (count == 2 && arguments[1] == "--sample"))) {
        if (!MessagesStandIn::create(home, count == 2, now)) {
            std::puts("The stand-in Messages database is there already.");
            return 0;
        }
        std::printf("Made %s\n", MessagesStandIn::databaseFile(home).c_str());
        return 0;
    }
    if (command == "receive" && count == 3) {
        MessagesStandIn::receive(home, arguments[1], arguments[2], now);
        std::puts("Received.");
        return 0;
    }
    if (command == "chats" && count == 1) {
        for (const MessagesStandIn::Chat& chat : MessagesStandIn::chats(home)) {
            std::printf("%s\t%s\t%lld\n", chat.guid.c_str(), chat.name.c_str(),
                        static_cast<long long>(chat.messages));
        }
        return 0;
    }
    return orvell::refuseCommandLine(kUsage);
}

}  // namespace

int main(int argc, char** argv) {
    return orvell::runTool(kUsage, argc, argv, {}, true,
                           [](const orvell::CommandLine& line) { return run(line.arguments); });
}
