#pragma once

// AppleEventMessageSender: hands a text to the Messages app by running one of two handlers of a
// small script through a ScriptHost: "orvellsend" (text, chat guid) into an existing chat, and
// "orvellsendto" (text, handle, "SMS" or "iMessage") to one person. Texts, guids and handles
// travel as arguments, never inside the script. A refused automation (-1743, -1744) fails with
// NEEDS_PERMISSION, every other failure with INTERNAL. Keeps nothing between sends.
//
// Sends block the caller until the app answers. They come from the agent's one serial queue,
// which already keeps two sends from overlapping, so nothing here hops to another thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/messages/MessagesConnectorInterfaces.hpp"
#include "platform/scripting/ScriptHost.hpp"

namespace orvell::messages {

class AppleEventMessageSender final : public MessageSending {
public:
    static constexpr std::string_view messagesBundleIdentifier = "com.apple.MobileSMS";
    static constexpr std::string_view sendHandler = "orvellsend";
    static constexpr std::string_view sendToHandler = "orvellsendto";
    static constexpr std::string_view permissionText =
        "Orvell Messages isn't allowed to control Messages (System Settings \u203a Privacy & "
        "Security \u203a Automation).";

    // The script, lines joined by one line feed, none after the last.
    static std::string_view scriptSource();

    explicit AppleEventMessageSender(std::shared_ptr<ScriptHost> host);

    void send(const std::string& text, const std::string& toChatGUID) override;
    void send(const std::string& text, const std::string& toHandle, ChatService service) override;

private:
    void runHandler(std::string_view handler, const std::vector<std::string>& arguments);

    std::shared_ptr<ScriptHost> host_;
};

}  // namespace orvell::messages
