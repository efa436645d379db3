#pragma once

// The Browser agent's service: the connector listener, which only the application may connect
// to, and the bridge listener, which only the two relays may connect to (this very program as
// the native-messaging host, and the Safari extension handler); one broker, shared by the
// connector and the bridge; the client hub; and the sweep that notices browsers gone quiet.
//
//   AsioLoop loop;
//   BrowserXPCService service(loop, {.hostPath = BrowserXPCService::currentHostPath(argv[0])});
//   service.start();   // manifests, listeners, sweep, "Orvell Browser is serving ..."
//   loop.run();
//
// `loop` is the thread of the broker, the connector and every endpoint: both listeners deliver
// on it. The broker's "connected" window follows the loop's monotonic clock (a wall clock set
// back would keep a gone browser connected); the connector's daily counts follow the wall
// clock. The loop must outlive the service.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/browser/BrowserClientHub.hpp"
#include "agents/browser/BrowserConnectorEndpoint.hpp"
#include "connectors/browser/BrowserBroker.hpp"
#include "connectors/browser/BrowserConnector.hpp"
#include "platform/ipc/IPCListener.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell {

struct BrowserAgentOptions {
    // The program the native-messaging manifests name.
    std::string hostPath;
    // Where the browsers keep their folders; userConfigFolder() when none.
    std::optional<std::filesystem::path> configFolder;
    // The connector's state file; BrowserStateStore::defaultURL() when none.
    std::optional<std::filesystem::path> stateFile;
    // The socket folder and peer verifier (tests name their own).
    IPCOptions ipc;
    std::chrono::milliseconds commandTimeout{18'000};
    std::chrono::milliseconds sweepInterval{10'000};
};

class BrowserXPCService {
public:
    BrowserXPCService(MainLoop& loop, BrowserAgentOptions options);
    ~BrowserXPCService();
    BrowserXPCService(const BrowserXPCService&) = delete;
    BrowserXPCService& operator=(const BrowserXPCService&) = delete;

    // Writes the manifests, starts listening on both services and starts the sweep. Once.
    // Throws std::system_error when a service can't listen.
    void start();
    // Stops listening, closes every connection and ends the sweep. Idempotent.
    void stop();

    const std::shared_ptr<BrowserClientHub>& hub() const { return context_->hub; }
    const std::shared_ptr<browser::BrowserBroker>& broker() const { return context_->broker; }
    const std::shared_ptr<browser::BrowserConnector>& connector() const {
        return context_->connector;
    }

    // Every `interval` on the connector's loop, the connector's sweep; never ends by itself.
    static Task<void> sweepLoop(std::shared_ptr<browser::BrowserConnector> connector,
                                MainLoop::Duration interval);
    // The running program's path (without the " (deleted)" an upgrade leaves); `fallback` when
    // the system names none.
    static std::string currentHostPath(std::string_view fallback);

private:
    MainLoop& loop_;
    std::shared_ptr<const BrowserEndpointContext> context_;
    std::chrono::milliseconds sweepInterval_;
    std::unique_ptr<IPCListener> connectorListener_;
    std::unique_ptr<IPCListener> bridgeListener_;
    TaskHandle sweep_;
    bool started_ = false;
};

}  // namespace orvell
