// The Browser agent. Started by a Chromium-family browser (an extension origin among its
// arguments) it is that browser's native-messaging host and nothing else; otherwise it is the
// agent that serves the Browser connector and the bridge until SIGTERM or SIGINT.

#include <memory>
#include <string>
#include <vector>

#include "agents/browser/BrowserXPCService.hpp"
#include "agents/common/AgentMain.hpp"
#include "connectors/browser/ChromeNativeHost.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (orvell::browser::ChromeNativeHost::isLaunchedByChrome(arguments)) {
        orvell::browser::ChromeNativeHost::run(arguments);
    }
    const std::string hostPath =
        orvell::BrowserXPCService::currentHostPath(arguments.empty() ? "" : arguments.front());
    return orvell::agentProgramMain(
        orvell::ConnectorDescriptor::browser(), [&](orvell::MainLoop& loop) {
            orvell::BrowserAgentOptions options;
            options.hostPath = hostPath;
            return std::make_unique<orvell::BrowserXPCService>(loop, std::move(options));
        });
}
