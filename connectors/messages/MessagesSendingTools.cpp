// The two write tools of the Messages connector, send_message and start_chat: the checks before
// a send (text, rules, links, limits, approval), the send through the Messages app, the record
// of the send and the wait for its row in the database.

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "connectors/messages/HandleKey.hpp"
#include "connectors/messages/LinkDetector.hpp"
#include "connectors/messages/MessagesConnector.hpp"
#include "connectors/messages/detail/UnicodeText.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"

namespace orvell::messages {

namespace {

bool isSpace(UChar32 c) {
    return u_isUWhiteSpace(c) != 0;
}

// The text without white space and line breaks at either end.
std::string trimmedText(std::string_view text) {
    // Work is done on UTF-16 text and in whole code points, so white space outside ASCII is
    // trimmed too and a surrogate pair is never cut in half.
    const icu::UnicodeString unicode = detail::unicodeOf(text);
    int32_t start = 0;
    int32_t limit = unicode.length();
    while (start < limit && isSpace(unicode.char32At(start))) {
        start = unicode.moveIndex32(start, 1);
    }
    // The limit is exclusive, so the character to test is the one before it. Text of nothing but
    // white space has already brought start up to limit, which skips this loop and gives an empty
    // string.
    while (limit > start) {
        const int32_t previous = unicode.moveIndex32(limit, -1);
        if (!isSpace(unicode.char32At(previous))) {
            break;
        }
        limit = previous;
    }
    return detail::utf8Of(unicode.tempSubStringBetween(start, limit));
}

// Seconds as the clock's duration: none or fewer count as none, and a wait is at most a day.
MessagesClock::Duration durationOf(double seconds) {
    // Written as a negation so that NaN, which fails every comparison, also becomes zero.
    if (!(seconds > 0)) {
        return MessagesClock::Duration::zero();
    }
    // The cap is applied before the cast because a huge or infinite number of seconds would not
    // fit the clock's integer duration.
    return std::chrono::duration_cast<MessagesClock::Duration>(
        std::chrono::duration<double>(std::min(seconds, 86'400.0)));
}

// Step T: the text that is approved, sent, confirmed and reported.
std::string requireSendableText(const std::string& text, const EffectivePolicy& policy) {
    std::string trimmed = trimmedText(text);
    // Tested after trimming, so a text of blanks and line breaks is refused as well. This comes
    // before the access check: an empty text is reported as an invalid argument even to an app
    // that may not write.
    if (trimmed.empty()) {
        throw ConnectorError::invalidArgument("text can't be empty.");
    }
    if (policy.access() != AccessLevel::write) {
        throw ConnectorError::sendNotAllowed("This app may not send messages.");
    }
    return trimmed;
}

// What sendMessage keeps from its read before the send: the chat, and the highest message row ID
// at that moment, which later separates the new row from older ones with the same text.
struct ChatToSend {
    ChatRow chat;
    std::int64_t baseline = 0;
};

// Picks out the one kind of failure after which a send is tried again by another route; other
// errors go to the caller as they are.
bool isInternal(const ConnectorError& error) {
    return error.code() == ConnectorErrorCode::internalError;
}

}  // namespace

// Brings a text to a form in which the sent text and the stored one can be compared: composed to
// NFC, with each run of white space made one space and none at the ends. An accent stored as a
// separate combining mark thus equals the precomposed letter. The result is for comparison only,
// since line breaks are lost.
std::string MessagesConnector::comparableText(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString unicode = detail::unicodeOf(text);
    // If normalization is unavailable or fails, the text goes on uncomposed, so the comparison
    // becomes stricter but still works.
    if (U_SUCCESS(status) && nfc != nullptr) {
        icu::UnicodeString composed = nfc->normalize(unicode, status);
        if (U_SUCCESS(status)) {
            unicode = std::move(composed);
        }
    }
    icu::UnicodeString joined;
    bool pendingSpace = false;
    for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
        const UChar32 c = unicode.char32At(i);
        if (isSpace(c)) {
            // A space is only noted here and written before the next visible character. Leading
            // white space is never noted because joined is still empty, and a trailing run is
            // never written: "  a \n b " becomes "a b".
            pendingSpace = !joined.isEmpty();
            continue;
        }
        if (pendingSpace) {
            joined.append(UChar32{' '});
            pendingSpace = false;
        }
        joined.append(c);
    }
    return detail::utf8Of(joined);
}

// Tells a written-out email or phone number from a name. None is not an error: startChat then
// looks the same text up in Contacts.
std::optional<std::string> MessagesConnector::directHandle(std::string_view recipient) {
    if (recipient.find('@') != std::string_view::npos) {
        std::vector<std::string_view> pieces;
        std::size_t start = 0;
        // When no further '@' is found, at becomes the size and the next start lies one past it,
        // which ends the loop. Empty pieces are left out, so a lone "@" gives none.
        while (start <= recipient.size()) {
            const std::size_t at = std::min(recipient.find('@', start), recipient.size());
            if (at > start) {
                pieces.push_back(recipient.substr(start, at - start));
            }
            start = at + 1;
        }
        // Something like "kim@home" has two pieces but no dot in the second, so it is treated as a
        // name. An accepted address is lowercased as a whole.
        if (pieces.size() == 2 && pieces[1].find('.') != std::string_view::npos &&
            recipient.find(' ') == std::string_view::npos) {
            return detail::lowercased(recipient);
        }
        return std::nullopt;
    }
    static constexpr std::string_view allowed = "+0123456789 ()-.";
    std::string digits;
    for (const char c : recipient) {
        if (allowed.find(c) == std::string_view::npos) {
            return std::nullopt;  // a letter, or any byte of a character outside the set
        }
        if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    // Short numbers are left to the name lookup: "555-0100" has seven digits and gives "5550100",
    // while "555-010" has six and gives none.
    if (digits.size() < 7) {
        return std::nullopt;
    }
    // The plus survives only as the very first character; one further in passes the character
    // check but is dropped with the other punctuation.
    return recipient.starts_with('+') ? "+" + digits : digits;
}

// ---- steps ----

void MessagesConnector::checkLinksAndRates(const std::string& text, const EffectivePolicy& policy,
                                           const CallAgent& agent) const {
    if (!policy.allowsLinks() && LinkDetector::containsLink(text)) {
        throw ConnectorError::sendNotAllowed("This app may not send links.");
    }
    // The check runs on a copy of the limiter and changes nothing in the store. The send is
    // counted later by recordSend, so a send that is refused or fails in between uses up no
    // allowance.
    const SendRateLimiter limiter = store_->state().rateLimiter;
    if (auto refusal = limiter.check(agent.agentId, policy.sendsPerHour(), policy.sendsPerDay(),
                                     clock_->now())) {
        throw *refusal;
    }
}

void MessagesConnector::requireApproval(const EffectivePolicy& policy, const CallAgent& agent,
                                        const std::string& chatName,
                                        const std::string& text) const {
    if (!policy.approvesEachSend()) {
        return;
    }
    // The request carries the trimmed text that is handed to the sender afterwards, so what the
    // person approves is what goes out. Both tools call this after the policy and rate checks, so
    // nobody is asked about a message those would refuse.
    const SendApprovalRequest request{agent.name, chatName, text, approvalTimeoutMilliseconds};
    if (!approver_->approveSend(request)) {
        throw ConnectorError::sendNotAllowed(
            "The person didn't approve this message on their Mac.");
    }
}

// Call this only after the sender has returned without an error. The time it returns is the one
// the send is counted under and the one reportSend puts in the record.
WallTime MessagesConnector::recordSend(const EffectivePolicy& policy, const CallAgent& agent) {
    const WallTime sentAt = clock_->now();
    const bool paused = store_->update([&](ConnectorState& state) {
        return state.rateLimiter.record(agent.agentId, agent.name, sentAt, policy.pausesOnBurst());
    });
    // The listener is told after the store update has returned, not from inside it, and only when
    // this send caused a pause.
    if (paused) {
        if (auto listener = delegate()) {
            listener->connectorDidChange();
        }
    }
    return sentAt;
}

// Looks for the row the send produced by polling the database. None means that no matching row was
// seen in time, not that the send failed.
std::optional<MessageRow> MessagesConnector::waitForSentMessage(const std::string& text,
                                                                std::int64_t chatRowID,
                                                                std::int64_t baseline) const {
    // The deadline follows the steady clock, so a change of the wall clock neither stretches
    // nor cuts the wait.
    const MessagesClock::SteadyTime deadline =
        clock_->steadyNow() + durationOf(confirmationTimeout_);
    // A poll of no length would spin; the shortest pause is a millisecond.
    const MessagesClock::Duration interval = std::max<MessagesClock::Duration>(
        durationOf(confirmationPollInterval_), std::chrono::milliseconds(1));
    const std::string expected = comparableText(text);
    // One look at the database. A failed read gives none just like a missing row, so the loop
    // simply tries again until the deadline.
    const auto attempt = [&]() -> std::optional<MessageRow> {
        try {
            return database_->read([&](MessagesReader& reader) -> std::optional<MessageRow> {
                for (MessageRow& row : reader.messages(baseline, pageSize)) {
                    // chatRowID is optional, and an empty one is unequal to any number, so a
                    // message with no chat link is passed over here. Reactions and system items
                    // are dropped by isContent.
                    if (!row.isFromMe || !row.isContent() || row.chatRowID != chatRowID) {
                        continue;
                    }
                    const std::optional<std::string> current = row.currentText();
                    if (current && comparableText(*current) == expected) {
                        return std::move(row);
                    }
                }
                return std::nullopt;
            });
        } catch (...) {
            return std::nullopt;  // the message was taken: no database trouble surfaces now
        }
    };
    // The look comes before the deadline test, so even a timeout of zero reads once. After that
    // each round sleeps first and gives up once the deadline is reached.
    while (true) {
        if (std::optional<MessageRow> row = attempt()) {
            return row;
        }
        clock_->sleepFor(interval);
        if (clock_->steadyNow() >= deadline) {
            return std::nullopt;
        }
    }
}

// Ends a send in a fixed order: the listener gets its record, an unconfirmed send then throws, and
// a confirmed one has its guid remembered. Putting the throw first would keep unconfirmed sends
// from the listener.
SendMessageResult MessagesConnector::reportSend(const CallAgent& agent, const std::string& chatId,
                                                const std::string& chatName,
                                                const std::string& text, WallTime sentAt,
                                                const std::optional<MessageRow>& row) {
    SentMessageRecord record;
    record.agentId = agent.agentId;
    record.agentName = agent.name;
    record.chatId = chatId;
    record.chatName = chatName;
    record.text = text;
    record.sentAtMilliseconds = millisecondsSince1970(sentAt);
    if (row) {
        record.messageId = row->guid;
        record.outcome = row->isDelivered ? "DELIVERED" : "SENT";
    } else {
        record.outcome = "SEND_UNCONFIRMED";
    }
    if (auto listener = delegate()) {
        listener->connectorDidSend(record);
    }
    if (!row) {
        throw ConnectorError::sendUnconfirmed();
    }
    store_->update([&](ConnectorState& state) {
        auto& guids = state.sentMessageGUIDs;
        guids.push_back(row->guid);
        // The newest guids are at the back, so the surplus is cut from the front. With a maximum
        // of 3 and a fourth guid just added, the oldest one goes.
        if (guids.size() > ConnectorState::maximumRememberedSends) {
            guids.erase(guids.begin(), guids.end() - static_cast<std::ptrdiff_t>(
                                                         ConnectorState::maximumRememberedSends));
        }
    });
    return SendMessageResult{row->guid, row->isDelivered ? SendStatus::delivered : SendStatus::sent,
                             chatName};
}

// ---- tools ----

SendMessageResult MessagesConnector::sendMessage(const EffectivePolicy& policy,
                                                 const CallAgent& agent,
                                                 const SendMessageArguments& arguments) {
    const std::string text = requireSendableText(arguments.text, policy);
    // Lookup, permission and baseline come from one read, made before anything is sent. The
    // baseline must be taken that early, or the new row could already lie at or below it and never
    // be confirmed.
    const ChatToSend target = database_->read([&](MessagesReader& reader) {
        ChatIndex index = chatIndex(reader);
        auto found = index.chatsById.find(arguments.chatId);
        if (found == index.chatsById.end()) {
            throw ConnectorError::notFound("There's no chat with that id.");
        }
        if (!policy.canSend(chatFacts(arguments.chatId, found->second))) {
            throw ConnectorError::sendNotAllowed("This app may not send to that chat.");
        }
        return ChatToSend{std::move(found->second), reader.maximumMessageRowID()};
    });
    const ChatRow& chat = target.chat;
    checkLinksAndRates(text, policy, agent);
    const std::string chatName = chatDisplayName(chat);
    requireApproval(policy, agent, chatName, text);
    try {
        sender_->send(text, chat.guid);
    } catch (const ConnectorError& error) {
        // Only an internal error leads to a second try. The participant count is tested besides
        // isGroup because a chat with a style other than 43 isn't a group however many people it
        // lists, and a direct send reaches just one of them.
        if (!isInternal(error) || chat.isGroup() || chat.participantHandles.size() != 1) {
            throw;
        }
        // The app may not know the chat by its guid; the one person in it is reachable directly.
        sender_->send(text, chat.participantHandles.front(), sendService(chat));
    }
    const WallTime sentAt = recordSend(policy, agent);
    const std::optional<MessageRow> row = waitForSentMessage(text, chat.rowID, target.baseline);
    return reportSend(agent, arguments.chatId, chatName, text, sentAt, row);
}

StartChatResult MessagesConnector::startChat(const EffectivePolicy& policy, const CallAgent& agent,
                                             const StartChatArguments& arguments) {
    const std::string text = requireSendableText(arguments.text, policy);
    const std::string to = trimmedText(arguments.to);
    if (to.empty()) {
        throw ConnectorError::invalidArgument(
            "to can't be empty: give a name from Contacts, a phone number or an email.");
    }

    // The recipient: a handle written out, or one person of the Contacts.
    std::vector<std::string> handles;
    std::string recipientName;
    // A written-out handle is used even when it belongs to no contact; it then also serves as the
    // name in messages and approvals.
    if (const std::optional<std::string> handle = directHandle(to)) {
        handles = {*handle};
        recipientName = names_->name(*handle).value_or(*handle);
    } else {
        const std::vector<ContactMatch> matches = names_->contacts(to);
        if (matches.empty()) {
            throw ConnectorError::notFound("No one in the user's Contacts is called " + to +
                                           ". Ask the user for their number.");
        }
        // The tool doesn't choose between several people. At most five names are listed, so the
        // error stays short when many match.
        if (matches.size() > 1) {
            std::string listed;
            for (std::size_t i = 0; i < matches.size() && i < 5; ++i) {
                listed += (i == 0 ? "" : ", ") + matches[i].name;
            }
            throw ConnectorError::invalidArgument("Several contacts match " + to + ": " + listed +
                                                  ". Ask the user which one.");
        }
        handles = matches.front().handles;
        recipientName = matches.front().name;
    }
    // All handles of the person count, since an existing chat may use another one than the first.
    // They are compared by HandleKey on both sides, not by their spelling.
    std::set<std::string> keys;
    for (const std::string& handle : handles) {
        keys.insert(HandleKey::key(handle));
    }

    // The newest direct chat with the person, if there is one.
    struct Existing {
        std::optional<std::pair<std::string, ChatRow>> chat;
        std::int64_t baseline = 0;
    };
    const Existing existing = database_->read([&](MessagesReader& reader) {
        Existing found;
        ChatIndex index = chatIndex(reader);
        for (auto& [chatId, chat] : index.chatsById) {
            if (chat.isGroup() || chat.participantHandles.size() != 1 ||
                !keys.contains(HandleKey::key(chat.participantHandles.front()))) {
                continue;
            }
            // A missing date counts as 0 and the comparison is strict, so on a tie the chat met
            // first stays. With dates none, 500 and 500, the second chat is chosen.
            if (!found.chat ||
                chat.lastMessageDate.value_or(0) > found.chat->second.lastMessageDate.value_or(0)) {
                found.chat = std::pair{chatId, chat};
            }
        }
        // Taken even when no chat was found, because the path for a new person needs it to
        // recognise its message.
        found.baseline = reader.maximumMessageRowID();
        return found;
    });
    if (existing.chat) {
        const auto& [chatId, chat] = *existing.chat;
        // An existing chat is handed to sendMessage, which repeats its own checks and doesn't
        // count a new person. A chat the app may not send to is refused here only when it is
        // hidden; otherwise the code goes on to the limits for new people.
        if (policy.canSend(chatFacts(chatId, chat))) {
            const SendMessageResult sent = sendMessage(policy, agent, {chatId, text});
            return StartChatResult{chatId, sent.messageId, sent.status, sent.chatName, false};
        }
        if (policy.hides(chatId)) {
            throw ConnectorError::sendNotAllowed("This app may not text " + recipientName + ".");
        }
    }

    // A person the app has no chat with.
    {
        const SendRateLimiter limiter = store_->state().rateLimiter;
        if (auto refusal =
                limiter.checkNewPerson(agent.agentId, policy.newPeoplePerDay(), clock_->now())) {
            throw *refusal;
        }
    }
    checkLinksAndRates(text, policy, agent);
    requireApproval(policy, agent, recipientName, text);
    // A contact may come without handles, and front() below needs at least one.
    if (handles.empty()) {
        throw ConnectorError::notFound(recipientName +
                                       " has no phone number or email in Contacts.");
    }
    const std::string& handle = handles.front();
    try {
        sender_->send(text, handle, ChatService::iMessage);
    } catch (const ConnectorError& error) {
        // SMS is tried only for a handle without '@', as it can't be sent to an email address.
        if (!isInternal(error) || handle.find('@') != std::string::npos) {
            throw;
        }
        sender_->send(text, handle, ChatService::sms);
    }
    const WallTime newPersonAt = clock_->now();
    // Counted as soon as a send has gone through, before the lookup below, so the person counts
    // toward the daily limit even if the chat isn't found and the call ends in an error.
    store_->update([&](ConnectorState& state) {
        state.rateLimiter.recordNewPerson(agent.agentId, agent.name, newPersonAt);
    });

    std::optional<std::pair<std::string, ChatRow>> made;
    try {
        const std::string key = HandleKey::key(handle);
        made = database_->read([&](MessagesReader& reader) {
            std::optional<std::pair<std::string, ChatRow>> found;
            ChatIndex index = chatIndex(reader);
            for (auto& [chatId, chat] : index.chatsById) {
                // Groups are skipped although the person may be in one, because the message went
                // to the person alone. Only the handle actually used is matched here, not all the
                // person's handles.
                if (chat.isGroup()) {
                    continue;
                }
                for (const std::string& participant : chat.participantHandles) {
                    if (HandleKey::key(participant) == key) {
                        found = std::pair{chatId, std::move(chat)};
                        return found;
                    }
                }
            }
            return found;
        });
    } catch (...) {
        made.reset();  // the message was taken: no database trouble surfaces now
    }
    if (!made) {
        throw ConnectorError::sendUnconfirmed();
    }
    const auto& [chatId, chat] = *made;
    const std::string chatName = chatDisplayName(chat);
    const WallTime sentAt = recordSend(policy, agent);
    // The baseline dates from before the send. One taken together with the chat just found could
    // already include the new message and hide it from the search.
    const std::optional<MessageRow> row = waitForSentMessage(text, chat.rowID, existing.baseline);
    const SendMessageResult sent = reportSend(agent, chatId, chatName, text, sentAt, row);
    return StartChatResult{chatId, sent.messageId, sent.status, sent.chatName, true};
}

}  // namespace orvell::messages
