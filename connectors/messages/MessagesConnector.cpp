/*
 * Answers tool calls for Messages and reports the connector's state. handle passes each call to
 * dispatch, which finds the tool, looks up the calling app's policy, decodes the arguments, runs
 * the tool's method and encodes its result; errors travel back as exceptions that handle turns
 * into failure frames. Policies and the send limiter's pauses live in the shared store, so what
 * setPolicies and resumeSending write there is what later calls and localStatus read.
 */
#include "connectors/messages/MessagesConnector.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "connectors/messages/SQLiteError.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/protocol/connector/ToolCoding.hpp"
#include "kit/protocol/json/JSONValue.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::messages {

namespace {

const char* const kNoRules = "This Mac has no Messages rules for this app.";

// Runs one send and logs how it ended: its outcome code only, never its text, handle or names.
template <class Send>
JSONObject loggedSend(Send&& send) {
    static const Logger logger(std::string(OrvellIdentity::messagesBundleIdentifier), "send");
    try {
        JSONObject result = send();
        // A result without a text status is logged as SENT; one with a status is logged under that
        // code.
        const JSONValue* status = result.find("status");
        const std::string* code = status ? status->ifString() : nullptr;
        logger.info("Send finished: %{public}s", code ? *code : std::string("SENT"));
        return result;
    } catch (const ConnectorError& error) {
        // Logs the error's code and not its message, since the message could carry details of the
        // send.
        logger.info("Send failed: %{public}s", rawValue(error.code()));
        throw;
    } catch (...) {
        logger.info("Send failed before it reached Messages");
        throw;
    }
}

}  // namespace

MessagesConnector::MessagesConnector(
    std::shared_ptr<const MessagesDatabase> database, std::shared_ptr<ConnectorStateStore> store,
    std::shared_ptr<const ContactNameResolving> names, std::shared_ptr<MessageSending> sender,
    std::shared_ptr<SendApproving> approver, double confirmationPollInterval,
    double confirmationTimeout, std::shared_ptr<MessagesClock> clock, PermissionProbe permissions)
    : database_(std::move(database)),
      store_(std::move(store)),
      names_(std::move(names)),
      sender_(std::move(sender)),
      approver_(std::move(approver)),
      clock_(std::move(clock)),
      confirmationPollInterval_(confirmationPollInterval),
      confirmationTimeout_(confirmationTimeout),
      permissions_(std::move(permissions)) {}

// Asks for the permissions anew on each call, so the manifest follows what is granted at that
// moment.
ConnectorManifest MessagesConnector::manifest() const {
    ConnectorManifest manifest;
    manifest.id = ConnectorID::messages;
    manifest.name = "Messages";
    manifest.version = std::string(manifestVersion);
    const PermissionStatus diskAccess = PermissionProbe::fullDiskAccess(*database_);
    manifest.permissions = {
        ConnectorPermission{PermissionKind::fullDiskAccess, "~/Library/Messages", std::nullopt,
                            diskAccess},
        ConnectorPermission{PermissionKind::automation, std::nullopt, "com.apple.MobileSMS",
                            permissions_.automation(false)},
        ConnectorPermission{PermissionKind::contacts, std::nullopt, std::nullopt,
                            permissions_.contacts()},
    };
    // Full disk access alone decides readiness. Missing automation or contacts access shows in the
    // permission list but leaves the state ready.
    manifest.state = diskAccess == PermissionStatus::granted
                         ? orvell::ConnectorState::ready
                         : orvell::ConnectorState::needsPermission;
    // Tool names come from the enum's table, so a new tool is announced without a change here, but
    // it also needs its own case in dispatch.
    for (const auto& toolCase : JsonEnum<MessagesTool>::cases) {
        manifest.tools.emplace_back(toolCase.text);
    }
    manifest.events = {std::string(MessagesEvent::messageReceived)};
    return manifest;
}

// The store is updated before the listener is told, so a listener that asks back sees the new
// rules. Without a listener the change is still stored.
void MessagesConnector::setPolicies(const ConnectorPoliciesFrame<MessagesRules>& frame) {
    store_->update([&](messages::ConnectorState& state) { state.policies.apply(frame.agents); });
    if (auto listener = delegate()) {
        listener->connectorDidChange();
    }
}

ConnectorLocalStatus MessagesConnector::localStatus() const {
    ConnectorLocalStatus status;
    status.sendingPaused = store_->state().rateLimiter.pausedAgents();
    return status;
}

// Lifts the pause that localStatus lists for this agent, then tells the listener in the same order
// as setPolicies.
void MessagesConnector::resumeSending(const std::string& agentId) {
    store_->update([&](messages::ConnectorState& state) { state.rateLimiter.resume(agentId); });
    if (auto listener = delegate()) {
        listener->connectorDidChange();
    }
}

// Both outcomes carry the call's id, by which the caller can pair the answer with its request. The
// handlers run from the most specific to the most general, and the last one catches what isn't a
// std::exception.
ResultFrame MessagesConnector::handle(const CallFrame& call) {
    ConnectorFailure failure;
    try {
        return ResultFrame{call.id, CallOutcome::success(dispatch(call))};
    } catch (const ConnectorError& error) {
        failure = error.failure();
    } catch (const SQLiteError& error) {
        // A database that may not be opened is something the user can mend, so it is reported as a
        // missing permission and not as an internal error.
        failure = error.isPermissionDenied()
                      ? ConnectorError::needsPermission(std::string(fullDiskAccessText)).failure()
                      : ConnectorError::internalError(error.what()).failure();
    } catch (const std::exception& error) {
        failure = ConnectorError::internalError(error.what()).failure();
    } catch (...) {
        failure = ConnectorError::internalError("An unknown error occurred.").failure();
    }
    return ResultFrame{call.id, CallOutcome::failure(std::move(failure))};
}

JSONObject MessagesConnector::dispatch(const CallFrame& call) {
    const std::optional<MessagesTool> tool = fromRawValue<MessagesTool>(call.tool);
    if (!tool) {
        throw ConnectorError::invalidArgument("Messages has no tool named " + call.tool + ".");
    }
    // Without an agent there is no policy to look up, so only listChats is answered, and by
    // chatChoices instead of the policy-bound listChats.
    if (!call.agent) {
        if (*tool != MessagesTool::listChats) {
            throw ConnectorError::invalidArgument(call.tool + " needs an app.");
        }
        const auto arguments = decodeToolArguments<ListChatsArguments>(call);
        // A missing limit takes the default, one below 1 is refused, and one above the maximum is
        // lowered to it without an error.
        std::int64_t limit = arguments.limit.value_or(defaultChatChoicesLimit);
        if (limit < 1) {
            throw ConnectorError::invalidArgument("limit must be at least 1.");
        }
        limit = std::min(limit, ChatChoicesResult::maximumLimit);
        return encodeToolResult(chatChoices(arguments.query, limit));
    }
    // Looked up once and used for the whole call, so rules that change meanwhile apply from the
    // next call on.
    const std::optional<EffectivePolicy> policy =
        store_->state().policies.effective(call.agent->agentId);
    if (!policy) {
        // An app without rules gets the refusal that fits the tool: writing tools report that
        // sending isn't allowed, reading tools that the content is hidden.
        throw isWrite(*tool) ? ConnectorError::sendNotAllowed(kNoRules)
                             : ConnectorError::hiddenByRules(kNoRules);
    }
    // Arguments are decoded only from here on, so an app without rules gets the rules failure even
    // if its arguments are malformed.
    switch (*tool) {
        case MessagesTool::listChats:
            return encodeToolResult(
                listChats(*policy, decodeToolArguments<ListChatsArguments>(call)));
        case MessagesTool::readChat:
            return encodeToolResult(
                readChat(*policy, decodeToolArguments<ReadChatArguments>(call)));
        case MessagesTool::searchMessages:
            return encodeToolResult(
                searchMessages(*policy, decodeToolArguments<SearchMessagesArguments>(call)));
        case MessagesTool::readMessages:
            return encodeToolResult(
                readMessages(*policy, decodeToolArguments<ReadMessagesArguments>(call)));
        case MessagesTool::sendMessage: {
            // Decoded outside loggedSend, so malformed arguments fail the call without a log line
            // about a send.
            const auto arguments = decodeToolArguments<SendMessageArguments>(call);
            return loggedSend(
                [&] { return encodeToolResult(sendMessage(*policy, *call.agent, arguments)); });
        }
        case MessagesTool::startChat: {
            const auto arguments = decodeToolArguments<StartChatArguments>(call);
            // Capturing by reference is sound because loggedSend runs the lambda before it
            // returns.
            return loggedSend(
                [&] { return encodeToolResult(startChat(*policy, *call.agent, arguments)); });
        }
        case MessagesTool::viewMessagePhotos:
            return encodeToolResult(
                viewMessagePhotos(*policy, decodeToolArguments<ViewMessagePhotosArguments>(call)));
    }
    // Each case above returns or throws, so this is reached only by a tool value that has no case.
    throw ConnectorError::internalError(call.tool + " isn't available in this version.");
}

}  // namespace orvell::messages
