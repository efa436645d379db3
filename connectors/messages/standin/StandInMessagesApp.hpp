#pragma once

// StandInMessagesApp: the Messages app as far as the connector drives it, over a database of the
// stand-in layout. It runs only the send script (any other source does not compile): "orvellsend"
// (text, chat guid) sends into the chat with that guid; "orvellsendto" (text, handle, "SMS" or
// "iMessage") into the direct chat "<service>;-;<handle>", made with its handle when missing.
// A send is one transaction on its own read-write connection that inserts the person's own
// message (a new upper-case UUID guid, an archived body plus the text column, dated now on the
// loop's wall clock in nanoseconds since 2001) and its chat link. An unknown chat, or SMS to an
// e-mail address, fails with -1728.
//
// Switches stand in for the real app's moods: the message appears only after a delay (a timer on
// the loop), or never; the next runs fail with given error numbers; messages arrive delivered or
// not; the stored text differs from the sent one; automation is refused (DENIED: -1743) or not
// yet answered (NOT_DETERMINED: -1744). The automation answer lives in the stand-in permissions
// store when one is given (else in memory, GRANTED). Every run is recorded. Safe from any thread;
// the delayed inserts run on the loop and are cancelled when the app goes away.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/messages/PermissionProbe.hpp"
#include "platform/permissions/StandInPermissions.hpp"
#include "platform/runtime/MainLoop.hpp"
#include "platform/scripting/ScriptHost.hpp"

namespace orvell::messages {

struct StandInMessagesRun {
    std::string handler;
    std::vector<std::string> arguments;

    bool operator==(const StandInMessagesRun&) const = default;
};

class StandInMessagesApp final : public ScriptHost, public AutomationAccess {
public:
    // An error number with which a handler refuses an event it does not know.
    static constexpr std::int64_t eventNotHandledError = -1708;

    StandInMessagesApp(std::filesystem::path databaseFile, MainLoop& loop,
                       std::shared_ptr<StandInPermissions> permissions = nullptr);
    ~StandInMessagesApp() override;
    StandInMessagesApp(const StandInMessagesApp&) = delete;
    StandInMessagesApp& operator=(const StandInMessagesApp&) = delete;

    ScriptRun run(std::string_view source, std::string_view handler,
                  const std::vector<std::string>& arguments) override;
    PermissionStatus automationStatus(std::string_view bundleIdentifier, bool ask) override;
    PermissionStatus automation(bool ask) override;

    // Sent messages appear this long after the send (zero: within the run).
    void setAppearDelay(MainLoop::Duration delay);
    // Sent messages are taken but never written.
    void setNeverAppears(bool never);
    // The next runs fail, one per entry, with its number (none: an error without a number).
    void failNextRuns(std::vector<std::optional<std::int64_t>> errorNumbers);
    void setDelivered(bool delivered);
    // What is stored instead of the sent text (none: the sent text).
    void setStoredText(std::optional<std::string> text);
    // Whether the text column is written besides the archived body.
    void setWritesTextColumn(bool writes);
    // Records the person's automation answer.
    void setAutomation(PermissionStatus status);

    std::vector<StandInMessagesRun> runs() const;
    // The guids of the messages written so far, oldest first.
    std::vector<std::string> writtenGUIDs() const;

private:
    struct Target;
    struct Pending;
    ScriptRun send(const std::string& text, const Target& target);
    void write(const Pending& pending);

    const std::filesystem::path databaseFile_;
    MainLoop& loop_;
    const std::shared_ptr<StandInPermissions> permissions_;

    mutable std::mutex mutex_;
    PermissionStatus automation_ = PermissionStatus::granted;  // without a store
    MainLoop::Duration appearDelay_{};
    bool neverAppears_ = false;
    std::vector<std::optional<std::int64_t>> failures_;
    bool delivered_ = false;
    std::optional<std::string> storedText_;
    bool writesTextColumn_ = true;
    std::vector<StandInMessagesRun> runs_;
    std::vector<std::string> written_;
    std::vector<ScopedTimer> timers_;
};

}  // namespace orvell::messages
