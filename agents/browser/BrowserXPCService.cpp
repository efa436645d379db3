/*
 * Builds and runs the agent around one shared context holding the broker, connector, client hub
 * and logger. An application connection gets a connector endpoint and joins the hub, which is how
 * change notices reach it; a relay connection gets a bridge endpoint that holds only the broker.
 * Start wires the notices, writes the manifests, sets both listener delegates, resumes the
 * listeners and spawns the sweep. Stop undoes this in an order that lets no new connection slip
 * in, and the destructor calls it too.
 */
#include "agents/browser/BrowserXPCService.hpp"

#include <system_error>
#include <utility>

#include "agents/browser/BrowserBridgeEndpoint.hpp"
#include "connectors/browser/BrowserStateStore.hpp"
#include "connectors/browser/ChromeNativeHostInstaller.hpp"
#include "kit/protocol/xpc/BrowserBridgeXPCInterface.hpp"
#include "kit/protocol/xpc/CodeSigningRequirement.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/ipc/BrowserBridgeXPCProxy.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"

namespace orvell {

namespace {

// The connector receives a copy of the broker pointer before the original is moved into the
// context, so both use the same broker. The clock lambdas refer to the loop without owning it.
std::shared_ptr<const BrowserEndpointContext> makeContext(MainLoop& loop,
                                                          const BrowserAgentOptions& options) {
    auto broker = browser::BrowserBroker::make(loop, [&loop] { return loop.now(); });
    auto store = std::make_shared<browser::BrowserStateStore>(
        options.stateFile.value_or(browser::BrowserStateStore::defaultURL()));
    auto connector = std::make_shared<browser::BrowserConnector>(
        broker, std::move(store), options.commandTimeout, [&loop] { return loop.wallNow(); });
    return std::make_shared<const BrowserEndpointContext>(BrowserEndpointContext{
        loop, std::move(broker), std::move(connector), std::make_shared<BrowserClientHub>(),
        options.hostPath, options.configFolder ? *options.configFolder : userConfigFolder(),
        Logger(std::string(OrvellIdentity::browserBundleIdentifier), "xpc")});
}

}  // namespace

// The listeners are created without delegates here; start sets those before it resumes them.
BrowserXPCService::BrowserXPCService(MainLoop& loop, BrowserAgentOptions options)
    : loop_(loop), context_(makeContext(loop, options)), sweepInterval_(options.sweepInterval) {
    connectorListener_ = std::make_unique<IPCListener>(
        ConnectorDescriptor::browser().machServiceName,
        CodeSigningRequirement::peerRequirement(OrvellIdentity::appBundleIdentifier), loop_,
        options.ipc);
    bridgeListener_ = std::make_unique<IPCListener>(
        std::string(OrvellIdentity::browserBridgeServiceName),
        CodeSigningRequirement::peerRequirementAnyOf(
            {std::string(OrvellIdentity::browserBundleIdentifier),
             std::string(OrvellIdentity::safariExtensionBundleIdentifier)}),
        loop_, options.ipc);
}

BrowserXPCService::~BrowserXPCService() {
    stop();
}

void BrowserXPCService::start() {
    if (started_) {
        return;
    }
    // Set before the steps that can throw and not cleared by stop, so a start that failed or was
    // later stopped is not run again by a second call.
    started_ = true;
    const auto& context = *context_;
    context.connector->setDelegate(context.hub);
    // The weak pointer keeps the broker from owning the hub; once the hub is gone a change does
    // nothing.
    context.broker->setOnChange([hub = std::weak_ptr<BrowserClientHub>(context.hub)] {
        if (auto held = hub.lock()) {
            held->connectorDidChange();
        }
    });

    const auto installed =
        browser::ChromeNativeHostInstaller::install(context.hostPath, context.configFolder);
    context.logger.info("Chrome native messaging manifests: %{public}ld",
                        static_cast<long>(installed.size()));

    connectorListener_->setDelegate(
        [context = context_](const std::shared_ptr<IPCConnection>& connection) {
            connection->setExportedObject(std::make_shared<ConnectorXPCExport>(
                std::make_shared<BrowserConnectorEndpoint>(context)));
            connection->setRemoteObjectInterface(ConnectorXPCInterface::client());
            std::weak_ptr<BrowserClientHub> hub = context->hub;
            std::weak_ptr<IPCConnection> weakConnection = connection;
            // The connection keeps this handler, so capturing it strongly would make the
            // connection own itself and never be freed.
            connection->setInvalidationHandler([hub, weakConnection] {
                auto heldHub = hub.lock();
                auto heldConnection = weakConnection.lock();
                if (heldHub && heldConnection) {
                    heldHub->clients().remove(heldConnection.get());
                }
            });
            // Joins the hub last, when the client interface that notices need and the handler that
            // removes it are both in place.
            context->hub->clients().add(connection);
            return true;
        });
    // Relays get no client interface and never hear of connector changes.
    bridgeListener_->setDelegate(
        [broker = context_->broker](const std::shared_ptr<IPCConnection>& connection) {
            connection->setExportedObject(std::make_shared<BrowserBridgeXPCExport>(
                std::make_shared<BrowserBridgeEndpoint>(broker)));
            return true;
        });
    connectorListener_->resume();
    bridgeListener_->resume();

    sweep_ = spawn(loop_, sweepLoop(context.connector, sweepInterval_));
    context.logger.info("%{public}s is serving (relaxed signing check: %{bool,public}d)",
                        ConnectorDescriptor::browser().helperName, false);
}

void BrowserXPCService::stop() {
    // A null listener marks a stopped service, so the destructor's call after an explicit stop
    // returns here.
    if (!connectorListener_) {
        return;
    }
    // The sweep and the listeners end before the hub is emptied; otherwise a connection accepted
    // in between could be added after removeAll and stay open.
    sweep_.cancel();
    connectorListener_->invalidate();
    bridgeListener_->invalidate();
    // The loop walks the list removeAll returned, so the invalidation handlers, which call remove
    // on the hub, do not change what is being iterated.
    for (const auto& connection : context_->hub->clients().removeAll()) {
        connection->invalidate();
    }
    connectorListener_.reset();
    bridgeListener_.reset();
}

Task<void> BrowserXPCService::sweepLoop(std::shared_ptr<browser::BrowserConnector> connector,
                                        MainLoop::Duration interval) {
    for (;;) {
        // The wait comes first and restarts only after a sweep has finished: with a 10000 ms
        // interval and a sweep taking 200 ms, sweeps begin about 10200 ms apart.
        co_await sleepFor(interval);
        Task<void> sweeping = connector->sweep();
        co_await std::move(sweeping);
    }
}

std::string BrowserXPCService::currentHostPath(std::string_view fallback) {
    std::error_code error;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error || path.empty()) {
        return std::string(fallback);
    }
    // The kernel marks a program file replaced while it runs; the manifests name the new one.
    constexpr std::string_view deleted = " (deleted)";
    // For example "/opt/host (deleted)" has 19 characters and the marker 10, so the path is cut to
    // the 9 of "/opt/host".
    if (path.size() > deleted.size() && path.ends_with(deleted)) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

}  // namespace orvell
