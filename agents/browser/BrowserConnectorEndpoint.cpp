/*
 * Answers an application's connector messages by decoding the payload, asking the connector or the
 * diagnostics, and encoding what comes back. Manifest, call and diagnostics requests each move
 * their reply into a task on the loop, and that task replies after its await. Policies, local
 * status and permission requests are answered before the method returns. The shared context goes
 * into every task by value, so the broker, connector and logger outlive the endpoint if a task
 * does.
 */
#include "agents/browser/BrowserConnectorEndpoint.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "agents/common/ConnectorEndpoint.hpp"
#include "connectors/browser/BrowserDiagnostics.hpp"
#include "connectors/browser/ChromeNativeHostInstaller.hpp"
#include "kit/protocol/policy/BrowserRules.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell {

namespace {

using Context = std::shared_ptr<const BrowserEndpointContext>;

// The record the bytes hold, or none; a rule set's own checks may refuse it too.
template <class T>
std::optional<T> decoded(const std::string& data) {
    // Turns a decoding exception into an empty optional, so each caller picks its own fallback: an
    // empty rule set for policies, an error result for a call.
    try {
        return ConnectorPayload::decode<T>(data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The tasks take their inputs as parameters, so they live in the frames rather than in a lambda.

Task<void> answerManifest(Context context, XPCReply<std::string> reply) {
    Task<ConnectorManifest> building = context->connector->manifest();
    const ConnectorManifest manifest = co_await std::move(building);
    reply(ConnectorPayload::encode(manifest));
}

Task<void> answerCall(Context context, CallFrame frame, XPCReply<std::string> reply) {
    // Copied out first because the frame is moved into the connector below, and the log lines need
    // the name after the await.
    const std::string tool = frame.tool;
    Task<ResultFrame> handling = context->connector->handle(std::move(frame));
    const ResultFrame result = co_await std::move(handling);
    if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
        context->logger.info("%{public}s refused: %{public}s", tool, rawValue(failure->code));
    } else {
        context->logger.info("%{public}s answered", tool);
    }
    reply(ConnectorPayload::encode(result));
}

Task<void> answerDiagnostics(Context context, XPCReply<std::string> reply) {
    Task<std::vector<DiagnosticCheck>> running =
        browser::BrowserDiagnostics::run(context->broker, context->hostPath);
    const std::vector<DiagnosticCheck> checks = co_await std::move(running);
    reply(ConnectorPayload::encode(checks));
}

}  // namespace

void BrowserConnectorEndpoint::manifestWithReply(XPCReply<std::string> reply) {
    spawn(context_->loop, answerManifest(context_, std::move(reply)));
}

void BrowserConnectorEndpoint::setPolicies(std::string policies, XPCReply<> reply) {
    std::optional<ConnectorPoliciesFrame<BrowserRules>> frame =
        decoded<ConnectorPoliciesFrame<BrowserRules>>(policies);
    // The connector name is read only when a frame exists. The replacement carries an empty list
    // and goes through the same setPolicies call as a good frame, which is how the earlier rules
    // stop applying.
    if (!frame || frame->connector != ConnectorID::browser) {
        context_->logger.error(ConnectorEndpointBase::kPoliciesDroppedMessage);
        frame = ConnectorPoliciesFrame<BrowserRules>{ConnectorID::browser, {}};
    }
    // On the connector's own thread: the rules are in place before the reply.
    context_->connector->setPolicies(*frame);
    reply();
}

void BrowserConnectorEndpoint::call(std::string call, XPCReply<std::string> reply) {
    std::optional<CallFrame> frame = decoded<CallFrame>(call);
    if (!frame) {
        reply(ConnectorPayload::encode(ConnectorPayload::undecodableCallResult()));
        return;
    }
    spawn(context_->loop, answerCall(context_, std::move(*frame), std::move(reply)));
}

void BrowserConnectorEndpoint::diagnosticsWithReply(XPCReply<std::string> reply) {
    spawn(context_->loop, answerDiagnostics(context_, std::move(reply)));
}

// Nothing is replayed whatever the id; the reply only lets the caller go on.
void BrowserConnectorEndpoint::replayEventsAfterEventId(std::optional<std::string>,
                                                        XPCReply<> reply) {
    reply();
}

void BrowserConnectorEndpoint::acknowledgeEvent(std::string) {}

void BrowserConnectorEndpoint::localStatusWithReply(XPCReply<std::string> reply) {
    reply(ConnectorPayload::encode(context_->connector->localStatus()));
}

void BrowserConnectorEndpoint::resumeSendingWithAgentId(std::string, XPCReply<> reply) {
    reply();
}

void BrowserConnectorEndpoint::requestPermission(std::string kind, XPCReply<std::string> reply) {
    // Other kinds leave here, before manifests are written or applications notified.
    if (fromRawValue<PermissionKind>(kind) != PermissionKind::browserExtension) {
        reply(std::string(rawValue(PermissionStatus::unknown)));
        return;
    }
    // The person may have installed a browser since the agent started.
    (void)browser::ChromeNativeHostInstaller::install(context_->hostPath, context_->configFolder);
    // The status depends only on browsers connected right now, not on the install: with none
    // connected the answer is notDetermined even if manifests were just written.
    const bool anyConnected = !context_->broker->connectedBrowsers().empty();
    reply(std::string(
        rawValue(anyConnected ? PermissionStatus::granted : PermissionStatus::notDetermined)));
    // Sent after the reply, and whichever status was given.
    context_->hub->connectorDidChange();
}

void BrowserConnectorEndpoint::localSettings(std::string, XPCReply<std::string> reply) {
    reply(std::string(ConnectorPayload::emptyObject));
}

}  // namespace orvell
