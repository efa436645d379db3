/*
 * Hands typed proxies' messages to a weakly held connection, or reports the failure on the I/O
 * thread's executor when that connection is gone.
 */
#include "platform/ipc/IPCRemoteProxy.hpp"

#include <string>

#include "platform/ipc/IPCIOThread.hpp"

namespace orvell {

IPCRemoteProxy::IPCRemoteProxy(const std::shared_ptr<IPCConnection>& connection,
                               IPCErrorHandler onError)
    : connection_(connection), onError_(std::move(onError)) {}

void IPCRemoteProxy::send(std::string_view selector, std::vector<IPCValue> arguments,
                          IPCReplyHandler onReply) const {
    if (auto connection = connection_.lock()) {
        connection->send(selector, std::move(arguments), std::move(onReply), onError_);
        return;
    }
    // Without a handler the message is dropped and onReply never runs. The task owns copies of the
    // handler and selector, since the caller's string_view may be dead by then.
    if (onError_) {
        // Like any other failure, never from inside the call.
        IPCIOThread::executor().post([onError = onError_, selector = std::string(selector)] {
            onError(IPCError{IPCErrorCode::invalidated,
                             "The connection for " + selector + " is gone."});
        });
    }
}

bool IPCRemoteProxy::remoteIs(const IPCConnection& connection,
                              const XPCInterfaceDescription& interface) {
    const XPCInterfaceDescription* remote = connection.remoteObjectInterface();
    // Interfaces match by name alone; a connection with no remote interface yet matches none.
    return remote && remote->name == interface.name;
}

}  // namespace orvell
