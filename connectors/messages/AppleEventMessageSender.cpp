/*
 * Sends messages by running a fixed AppleScript through the script host. Both `send` overloads
 * only choose a handler and line up its arguments; `runHandler` makes the call and turns its
 * outcome into a normal return or a ConnectorError. A normal return means that the script ran to
 * its end, not that the message was delivered.
 */
#include "connectors/messages/AppleEventMessageSender.hpp"

#include "kit/protocol/connector/ConnectorError.hpp"

namespace orvell::messages {

namespace {

// Arguments are matched by position, so the parameter order here must agree with the lists built
// in the `send` overloads. The handler constants in the header are these names in lower case;
// AppleScript ignores case in identifiers, but a renamed handler needs its constant changed too.
constexpr std::string_view kScript =
    "on orvellSend(theText, theChatId)\n"
    "  tell application id \"com.apple.MobileSMS\"\n"
    "    send theText to chat id theChatId\n"
    "  end tell\n"
    "end orvellSend\n"
    "\n"
    "on orvellSendTo(theText, theHandle, theService)\n"
    "  tell application id \"com.apple.MobileSMS\"\n"
    "    if theService is \"SMS\" then\n"
    "      set targetAccount to 1st account whose service type = SMS\n"
    "    else\n"
    "      set targetAccount to 1st account whose service type = iMessage\n"
    "    end if\n"
    "    send theText to participant theHandle of targetAccount\n"
    "  end tell\n"
    "end orvellSendTo";

}  // namespace

std::string_view AppleEventMessageSender::scriptSource() {
    return kScript;
}

AppleEventMessageSender::AppleEventMessageSender(std::shared_ptr<ScriptHost> host)
    : host_(std::move(host)) {}

void AppleEventMessageSender::send(const std::string& text, const std::string& toChatGUID) {
    runHandler(sendHandler, {text, toChatGUID});
}

void AppleEventMessageSender::send(const std::string& text, const std::string& toHandle,
                                   ChatService service) {
    // RCS goes out through the iMessage account, as the Messages app has no RCS account to pick.
    runHandler(sendToHandler, {text, toHandle, service == ChatService::sms ? "SMS" : "iMessage"});
}

void AppleEventMessageSender::runHandler(std::string_view handler,
                                         const std::vector<std::string>& arguments) {
    // The script is handed over afresh for every send; nothing is kept between sends.
    const ScriptRun run = host_->run(kScript, handler, arguments);
    switch (run.status) {
        case ScriptRun::Status::notLoaded:
            throw ConnectorError::internalError("The send script didn't load.");
        case ScriptRun::Status::notCompiled:
            throw ConnectorError::internalError("The send script didn't compile.");
        case ScriptRun::Status::done:
            return;
        // Only a script that started and then failed goes on below, where its error number decides
        // between a missing permission and a general failure.
        case ScriptRun::Status::failed:
            break;
    }
    // A failure that carries no number is reported as error 0, which matches neither permission
    // code and so ends as an internal error.
    const std::int64_t number = run.errorNumber.value_or(0);
    if (number == ScriptHost::notPermittedError || number == ScriptHost::needsConsentError) {
        throw ConnectorError::needsPermission(std::string(permissionText));
    }
    throw ConnectorError::internalError("Messages didn't take the message (Apple Event error " +
                                        std::to_string(number) + ").");
}

}  // namespace orvell::messages
