/*
 * Turns each message from an application into work on the hosted connector and sends back the
 * encoded answer. A method looks up its column in the agent's table, answers on the spot if the
 * column says so and the method allows it, and otherwise dispatches a closure to the executors.
 * The closure owns the endpoint, the arguments and the reply, so it can run after the connection
 * has gone. Exceptions from the connector are caught inside the closure and replaced by a
 * fallback, so that a reply still goes out.
 */
#include "agents/common/ConnectorEndpoint.hpp"

#include <exception>
#include <utility>
#include <vector>

namespace orvell {

namespace {

// Runs a connector step that answers a value, or answers `fallback` should the step throw
// (connectors don't, but a reply goes out whatever happens).
template <class Step>
std::string encodedOr(Step step, std::string_view fallback) {
    try {
        // Encoding happens inside the try as well, so a value that can't be encoded also gives the
        // fallback.
        return ConnectorPayload::encode(step());
    } catch (const std::exception&) {
        return std::string(fallback);
    }
}

// A step that throws before assigning its result leaves the caller's variable at its initial
// value, so callers set that variable to the answer they want on failure.
template <class Step>
void ignoringFailure(Step step) {
    try {
        step();
    } catch (const std::exception&) {
    }
}

ResultFrame internalFailure(const std::string& id) {
    return ResultFrame{id, CallOutcome::failure(ConnectorFailure{ConnectorErrorCode::internalError,
                                                                 "The connector failed."})};
}

}  // namespace

ConnectorEndpointBase::ConnectorEndpointBase(std::shared_ptr<HostedConnectorBase> connector,
                                             std::shared_ptr<const EndpointContext> context)
    : connector_(std::move(connector)), context_(std::move(context)) {}

void ConnectorEndpointBase::dispatch(EndpointWork where, UniqueFunction<void()> work) {
    context_->executors->post(where, std::move(work));
}

void ConnectorEndpointBase::manifestWithReply(XPCReply<std::string> reply) {
    // shared_from_this needs the endpoint to be owned by a shared_ptr already, as makeEndpoint
    // arranges.
    dispatch(context_->table.manifest, [self = shared_from_this(), reply = std::move(reply)] {
        reply(
            encodedOr([&] { return self->connector_->manifest(); }, ConnectorPayload::emptyObject));
    });
}

void ConnectorEndpointBase::call(std::string call, XPCReply<std::string> reply) {
    dispatch(context_->table.call,
             [self = shared_from_this(), call = std::move(call), reply = std::move(reply)] {
                 CallFrame frame;
                 try {
                     frame = ConnectorPayload::decode<CallFrame>(call);
                 } catch (const std::exception&) {
                     // No frame means no id to echo, so a fixed result stands in and the connector
                     // isn't called.
                     reply(ConnectorPayload::encode(ConnectorPayload::undecodableCallResult()));
                     return;
                 }
                 // Copied now because the frame is moved into the connector below, and the failure
                 // path still needs the id.
                 const std::string id = frame.id;
                 auto context = self->context_;
                 // The completion may outlive this closure when a connector answers later, so it
                 // owns the context, the tool name and the reply. It logs only the tool and the
                 // failure code, not the call's contents.
                 ResultCompletion done([context, tool = frame.tool, reply](ResultFrame result) {
                     if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
                         context->logger.info("%{public}s refused: %{public}s", tool,
                                              rawValue(failure->code));
                     } else {
                         context->logger.info("%{public}s answered", tool);
                     }
                     reply(ConnectorPayload::encode(result));
                 });
                 try {
                     // The connector gets a copy of the completion, which leaves one for the
                     // handler below. If the connector answered before throwing, that second
                     // answer does nothing, because the first one wins.
                     self->connector_->handle(std::move(frame), done);
                 } catch (const std::exception&) {
                     done(internalFailure(id));
                 }
             });
}

void ConnectorEndpointBase::diagnosticsWithReply(XPCReply<std::string> reply) {
    dispatch(context_->table.diagnostics, [self = shared_from_this(), reply = std::move(reply)] {
        // Diagnostics are a list, so the fallback is an empty array rather than the empty object
        // used for the manifest.
        reply(encodedOr([&] { return self->connector_->diagnostics(); }, "[]"));
    });
}

void ConnectorEndpointBase::replayEventsAfterEventId(std::optional<std::string> eventId,
                                                     XPCReply<> reply) {
    if (context_->table.replayEvents == EndpointWork::answerAtOnce) {
        reply();
        return;
    }
    dispatch(context_->table.replayEvents, [self = shared_from_this(), eventId = std::move(eventId),
                                            reply = std::move(reply)] {
        std::size_t count = 0;
        // The connector emits the events through its delegate; the returned list is only counted
        // for the log, and the count stays 0 if the replay throws.
        ignoringFailure([&] { count = self->connector_->replayEvents(eventId).size(); });
        self->context_->logger.info("Replayed %{public}ld events", static_cast<long>(count));
        reply();
    });
}

void ConnectorEndpointBase::acknowledgeEvent(std::string eventId) {
    if (context_->table.acknowledgeEvent == EndpointWork::answerAtOnce) {
        return;
    }
    dispatch(context_->table.acknowledgeEvent,
             [self = shared_from_this(), eventId = std::move(eventId)] {
                 ignoringFailure([&] { self->connector_->acknowledgeEvent(eventId); });
             });
}

void ConnectorEndpointBase::localStatusWithReply(XPCReply<std::string> reply) {
    dispatch(context_->table.localStatus, [self = shared_from_this(), reply = std::move(reply)] {
        reply(encodedOr([&] { return self->connector_->localStatus(); },
                        ConnectorPayload::emptyObject));
    });
}

void ConnectorEndpointBase::resumeSendingWithAgentId(std::string agentId, XPCReply<> reply) {
    if (context_->table.resumeSending == EndpointWork::answerAtOnce) {
        reply();
        return;
    }
    dispatch(context_->table.resumeSending,
             [self = shared_from_this(), agentId = std::move(agentId), reply = std::move(reply)] {
                 ignoringFailure([&] { self->connector_->resumeSending(agentId); });
                 reply();
             });
}

void ConnectorEndpointBase::requestPermission(std::string kind, XPCReply<std::string> reply) {
    if (context_->table.requestPermission == EndpointWork::answerAtOnce) {
        reply(std::string(rawValue(PermissionStatus::unknown)));
        return;
    }
    dispatch(context_->table.requestPermission,
             [self = shared_from_this(), kind = std::move(kind), reply = std::move(reply)] {
                 // Text that names no permission kind becomes none and still reaches the
                 // connector, which decides the answer.
                 const std::optional<PermissionKind> named = fromRawValue<PermissionKind>(kind);
                 PermissionStatus status = PermissionStatus::unknown;
                 ignoringFailure([&] { status = self->connector_->requestPermission(named); });
                 reply(std::string(rawValue(status)));
                 const EndpointTable& table = self->context_->table;
                 // The broadcast follows the reply and doesn't depend on the status. With no kind
                 // set in the row, each answer triggers it; with browserExtension set, a request
                 // for another kind, or for an unrecognised one, doesn't. A row with
                 // changeAfterPermission false skips it altogether.
                 if (table.changeAfterPermission &&
                     (!table.changeOnlyAfterKind || table.changeOnlyAfterKind == named)) {
                     self->context_->hub->connectorDidChange();
                 }
             });
}

void ConnectorEndpointBase::localSettings(std::string request, XPCReply<std::string> reply) {
    if (context_->table.localSettings == EndpointWork::answerAtOnce) {
        reply(std::string(ConnectorPayload::emptyObject));
        return;
    }
    dispatch(context_->table.localSettings,
             [self = shared_from_this(), request = std::move(request), reply = std::move(reply)] {
                 std::string answer(ConnectorPayload::emptyObject);
                 // The connector's bytes go back as they are, without encoding, so localSettings
                 // must return a finished payload.
                 ignoringFailure([&] { answer = self->connector_->localSettings(request); });
                 reply(std::move(answer));
             });
}

}  // namespace orvell
