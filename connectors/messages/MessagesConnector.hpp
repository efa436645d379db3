#pragma once

// MessagesConnector: the one object through which the Messages agent reaches the Messages data.
// It answers the manifest, takes new policies, reports and resumes paused sending, and runs tool
// calls: it finds the tool, sends a call without a calling app to the chat choices (or refuses
// it), takes the app's rules before decoding the arguments, runs the tool inside one read of the
// database and turns every failure into a failed result frame.
//
// Called only from the agent's one serial queue, so no two operations overlap; the state store
// guards its own record. Nothing here logs texts, handles, names or paths.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connectors/messages/AttachmentImage.hpp"
#include "connectors/messages/ConnectorStateStore.hpp"
#include "connectors/messages/ContactNameResolving.hpp"
#include "connectors/messages/EffectivePolicy.hpp"
#include "connectors/messages/MessagesClock.hpp"
#include "connectors/messages/MessagesConnectorInterfaces.hpp"
#include "connectors/messages/MessagesDatabase.hpp"
#include "connectors/messages/PermissionProbe.hpp"
#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ConnectorPoliciesFrame.hpp"
#include "kit/protocol/frames/ResultFrame.hpp"
#include "kit/protocol/policy/MessagesRules.hpp"
#include "kit/protocol/xpc/ConnectorLocalStatus.hpp"
#include "kit/schemas/MessagesSchema.hpp"

namespace orvell::messages {

// The chats of one read by the opaque ids apps see, and the id of each chat row.
struct ChatIndex {
    std::map<std::string, ChatRow> chatsById;
    std::unordered_map<std::int64_t, std::string> idByRowID;
};

class MessagesConnector final {
public:
    static constexpr std::string_view manifestVersion = "1";
    static constexpr double sendConfirmationSeconds = 8.0;
    static constexpr std::int64_t approvalTimeoutMilliseconds = 20'000;

    // Rows read by one read_chat or search_messages call at most, and per page.
    static constexpr std::int64_t maximumRowsPerCall = 20'000;
    static constexpr std::int64_t pageSize = 500;
    static constexpr std::int64_t defaultChatChoicesLimit = 200;

    static constexpr std::string_view fullDiskAccessText =
        "Orvell Messages needs Full Disk Access to read Messages (System Settings \u203a Privacy "
        "& Security \u203a Full Disk Access).";

    MessagesConnector(std::shared_ptr<const MessagesDatabase> database,
                      std::shared_ptr<ConnectorStateStore> store,
                      std::shared_ptr<const ContactNameResolving> names,
                      std::shared_ptr<MessageSending> sender,
                      std::shared_ptr<SendApproving> approver, double confirmationPollInterval,
                      double confirmationTimeout, std::shared_ptr<MessagesClock> clock,
                      PermissionProbe permissions);

    const MessagesDatabase& database() const { return *database_; }
    ConnectorStateStore& store() const { return *store_; }
    MessagesClock& clock() const { return *clock_; }
    const PermissionProbe& permissions() const { return permissions_; }
    double confirmationPollInterval() const { return confirmationPollInterval_; }
    double confirmationTimeout() const { return confirmationTimeout_; }

    std::shared_ptr<MessagesConnectorDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<MessagesConnectorDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    // Built afresh on every call; never shows a permission prompt.
    ConnectorManifest manifest() const;
    // Replaces the policy book with the frame's apps, saves, then tells the delegate.
    void setPolicies(const ConnectorPoliciesFrame<MessagesRules>& frame);
    ConnectorLocalStatus localStatus() const;
    // Lifts the app's send pause (if any), saves in every case, then tells the delegate.
    void resumeSending(const std::string& agentId);
    // Never throws: every failure becomes a failed result.
    ResultFrame handle(const CallFrame& call);

    // ---- reading tools (each throws ConnectorError or a database error) ----
    ListChatsResult listChats(const EffectivePolicy& policy, const ListChatsArguments& arguments);
    ChatChoicesResult chatChoices(const std::optional<std::string>& query, std::int64_t limit);
    ReadChatResult readChat(const EffectivePolicy& policy, const ReadChatArguments& arguments);
    MessagesResult searchMessages(const EffectivePolicy& policy,
                                  const SearchMessagesArguments& arguments);
    MessagesResult readMessages(const EffectivePolicy& policy,
                                const ReadMessagesArguments& arguments);
    // Images are made after the database read has ended; one attachment's failure is a skipped
    // entry, never the call's failure.
    ViewMessagePhotosResult viewMessagePhotos(const EffectivePolicy& policy,
                                              const ViewMessagePhotosArguments& arguments);

    // What view_message_photos may spend on one attachment (the tool's own limits by default).
    const AttachmentImage::Limits& attachmentImageLimits() const { return attachmentImageLimits_; }
    void setAttachmentImageLimits(AttachmentImage::Limits limits) {
        attachmentImageLimits_ = std::move(limits);
    }

    // ---- pieces the Messages tools share ----
    ChatIndex chatIndex(MessagesReader& reader) const;
    std::string chatDisplayName(const ChatRow& chat) const;
    static const ChatRow& visibleChat(const std::string& chatId, const EffectivePolicy& policy,
                                      const ChatIndex& index);
    // Whether a tool may show the row (its chat's visibility aside). `windowStart` is the earliest
    // time shown, none for no window.
    static bool isShown(const MessageRow& row, std::optional<std::int64_t> windowStart,
                        const EffectivePolicy& policy);
    std::vector<MessageItem> messageItems(const std::vector<MessageRow>& rows,
                                          const ChatIndex& index, MessagesReader& reader) const;
    MessageAttachment messageAttachment(const AttachmentRow& row) const;
    static ChatFacts chatFacts(const std::string& chatId, const ChatRow& chat);
    // The service a chat's messages go out by: SMS or RCS when its service name says so (in any
    // letter case), else iMessage.
    static ChatService sendService(const ChatRow& chat);

    // ---- sending tools (each throws ConnectorError or, before the send, a database error) ----
    SendMessageResult sendMessage(const EffectivePolicy& policy, const CallAgent& agent,
                                  const SendMessageArguments& arguments);
    StartChatResult startChat(const EffectivePolicy& policy, const CallAgent& agent,
                              const StartChatArguments& arguments);
    // The text composed (NFC), its runs of white space and line breaks made one space, none at
    // the ends: the form in which a sent text and its database row are compared.
    static std::string comparableText(std::string_view text);
    // A phone number (its digits, with a leading "+" kept) or an e-mail address (lower case) in
    // the form it is sent to; none when the recipient is neither.
    static std::optional<std::string> directHandle(std::string_view recipient);

    // ---- message-received events (MessagesEvents.cpp) ----
    // Rows read per query, how long a row without a chat may wait for its link, and the age from
    // which a message is passed without an event.
    static constexpr std::int64_t eventBatchSize = 500;
    static constexpr std::int64_t unlinkedSettlingMilliseconds = 10'000;
    static constexpr std::int64_t oldestEventMilliseconds = 604'800'000;

    // The events of the messages that arrived since the last scan, in ROWID order, each already
    // passed to the delegate. The first scan only marks the end of the table. Never fails: a scan
    // that cannot read the database reports nothing and keeps its cursor.
    std::vector<EventFrame> scanForNewMessages();
    // Moves the cursor back to the message with this guid (to the end without one) and scans.
    std::vector<EventFrame> replayEvents(const std::optional<std::string>& afterEventId);
    // Records the id as the last one the service acknowledged; nothing else changes.
    void acknowledgeEvent(const std::string& eventId);

private:
    JSONObject dispatch(const CallFrame& call);
    std::string personName(const std::string& handle) const;

    // Steps of a send, in the order they run.
    void checkLinksAndRates(const std::string& text, const EffectivePolicy& policy,
                            const CallAgent& agent) const;
    void requireApproval(const EffectivePolicy& policy, const CallAgent& agent,
                         const std::string& chatName, const std::string& text) const;
    WallTime recordSend(const EffectivePolicy& policy, const CallAgent& agent);
    std::optional<MessageRow> waitForSentMessage(const std::string& text, std::int64_t chatRowID,
                                                 std::int64_t baseline) const;
    SendMessageResult reportSend(const CallAgent& agent, const std::string& chatId,
                                 const std::string& chatName, const std::string& text,
                                 WallTime sentAt, const std::optional<MessageRow>& row);

    std::shared_ptr<const MessagesDatabase> database_;
    std::shared_ptr<ConnectorStateStore> store_;
    std::shared_ptr<const ContactNameResolving> names_;
    std::shared_ptr<MessageSending> sender_;
    std::shared_ptr<SendApproving> approver_;
    std::shared_ptr<MessagesClock> clock_;
    double confirmationPollInterval_;
    double confirmationTimeout_;
    PermissionProbe permissions_;
    std::weak_ptr<MessagesConnectorDelegate> delegate_;
    AttachmentImage::Limits attachmentImageLimits_;
    // Rows without a chat link that stopped a scan, by ROWID, with when one first did: such a
    // row stops scans for at most the settling time, even when its date never lets it age.
    std::map<std::int64_t, MessagesClock::SteadyTime> unlinkedHolds_;
};

}  // namespace orvell::messages
