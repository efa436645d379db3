/*
 * Sends requests to the browser bridge service over one connection that is made on first use and
 * replaced once invalid. poll and deliver each wrap their callback in an AnswerOnce, get a remote
 * object from proxy with an error handler that gives the failure answer, and then send the encoded
 * request. Reply, error and missing remote object all end in that one AnswerOnce, so the first of
 * them decides.
 */
#include "platform/ipc/BrowserBridgeClient.hpp"

#include <mutex>
#include <utility>

#include "kit/protocol/xpc/BrowserBridgeXPCInterface.hpp"
#include "kit/protocol/xpc/CodeSigningRequirement.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/AnswerOnce.hpp"
#include "platform/ipc/BrowserBridgeXPCProxy.hpp"
#include "platform/ipc/IPCIOThread.hpp"

namespace orvell {

// Held by shared_ptr so that an invalidation handler can tell, through a weak_ptr, whether the
// client still exists.
struct BrowserBridgeClient::Shared {
    explicit Shared(IPCOptions o) : options(std::move(o)) {}

    const IPCOptions options;
    // Guards `connection` alone.
    std::mutex lock;
    std::shared_ptr<IPCConnection> connection;
};

BrowserBridgeClient::BrowserBridgeClient(IPCOptions options)
    : shared_(std::make_shared<Shared>(std::move(options))) {}

BrowserBridgeClient::~BrowserBridgeClient() = default;

std::shared_ptr<OVBrowserBridgeXPCProtocol> BrowserBridgeClient::proxy(IPCErrorHandler onError) {
    std::shared_ptr<IPCConnection> connection;
    // An invalid connection being replaced is released after the lock.
    std::shared_ptr<IPCConnection> replaced;
    {
        std::lock_guard lock(shared_->lock);
        // An invalid connection is never used again, even before its handler has run.
        if (!shared_->connection || shared_->connection->isInvalidated()) {
            auto made = IPCConnection::toService(
                std::string(OrvellIdentity::browserBridgeServiceName),
                CodeSigningRequirement::peerRequirement(OrvellIdentity::browserBundleIdentifier),
                IPCIOThread::executor(), shared_->options);
            made->setRemoteObjectInterface(BrowserBridgeXPCInterface::bridge());
            // The handler holds only a weak_ptr, as a strong one would form a cycle: Shared owns
            // the connection, which keeps its handler. `key` is compared and never dereferenced,
            // so a late call for a replaced connection leaves its successor in place.
            made->setInvalidationHandler([weak = std::weak_ptr<Shared>(shared_), key = made.get()] {
                auto shared = weak.lock();
                if (!shared) {
                    return;
                }
                // Released after the lock.
                std::shared_ptr<IPCConnection> gone;
                std::lock_guard lock(shared->lock);
                if (shared->connection.get() == key) {
                    gone = std::move(shared->connection);
                }
            });
            // Resumed only after the interface and handler are set, and before other threads can
            // see it.
            made->resume();
            replaced = std::exchange(shared_->connection, std::move(made));
        }
        connection = shared_->connection;
    }
    // Made outside the lock, from a local shared_ptr that keeps the connection alive even if
    // another thread replaces it.
    return BrowserBridgeXPCProxy::make(connection, std::move(onError));
}

void BrowserBridgeClient::poll(const BridgePollRequest& request,
                               std::function<void(std::optional<BridgePollReply>)> reply) {
    auto answer = std::make_shared<AnswerOnce<std::optional<BridgePollReply>>>(std::move(reply));
    auto remote = proxy([answer](const IPCError&) { answer->answer(std::nullopt); });
    if (!remote) {
        answer->answer(std::nullopt);
        return;
    }
    remote->poll(ConnectorPayload::encode(request),
                 XPCReply<std::string>([answer](std::string data) {
                     answer->answer(ConnectorPayload::decodeIfValid<BridgePollReply>(data));
                 }));
}

// True means only that the service replied; its reply carries no value.
void BrowserBridgeClient::deliver(const ExtensionResult& result, std::function<void(bool)> reply) {
    auto answer = std::make_shared<AnswerOnce<bool>>(std::move(reply));
    auto remote = proxy([answer](const IPCError&) { answer->answer(false); });
    if (!remote) {
        answer->answer(false);
        return;
    }
    remote->deliver(ConnectorPayload::encode(result),
                    XPCReply<>([answer] { answer->answer(true); }));
}

}  // namespace orvell
