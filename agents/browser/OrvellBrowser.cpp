// The Browser agent. Started by a Chromium-family browser (an extension origin among its
// arguments) it is that browser's native-messaging host and nothing else; otherwise it is the
// agent that serves the Browser connector and the bridge until SIGTERM or SIGINT.

#include <memory>
#include <string>
#include <vector>

#include "agents/browser/BrowserXPCService.hpp"
#include "agents/common/AgentProgram.hpp"
#include "connectors/browser/ChromeNativeHost.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"

namespace {

constexpr std::string_view kAbout =
    "It also serves the bridge that the Orvell browser extensions poll, and is the\n"
    "native-messaging host that Chromium-family browsers start (they pass the extension's\n"
    "origin); the host's manifest is written into each browser's folder under\n"
    "$XDG_CONFIG_HOME. The connector keeps its state in $XDG_DATA_HOME/Orvell Browser.\n";

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (orvell::browser::ChromeNativeHost::isLaunchedByChrome(arguments)) {
        orvell::browser::ChromeNativeHost::run(arguments);
    }
    const orvell::ConnectorDescriptor descriptor = orvell::ConnectorDescriptor::browser();
    if (const std::optional<int> status =
            orvell::agentCommandLine(argc, argv, descriptor, kAbout)) {
        return *status;
    }
    const std::string hostPath =
        orvell::BrowserXPCService::currentHostPath(arguments.empty() ? "" : arguments.front());
    return orvell::agentProgramMain(descriptor, [&](orvell::MainLoop& loop) {
        orvell::BrowserAgentOptions options;
        options.hostPath = hostPath;
        return std::make_unique<orvell::BrowserXPCService>(loop, std::move(options));
    });
}
