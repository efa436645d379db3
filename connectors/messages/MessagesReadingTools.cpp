// The four reading tools of the Messages connector and the pieces the other Messages tools
// share: the chat index, chat names, the visible-chat lookup, the shown-message rule and message
// items.

#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>

#include "connectors/messages/AppleDate.hpp"
#include "connectors/messages/ChatIdentifierCodec.hpp"
#include "connectors/messages/FuzzyMatch.hpp"
#include "connectors/messages/MessagesConnector.hpp"
#include "connectors/messages/SensitiveMessageDetector.hpp"
#include "connectors/messages/TapbackFolder.hpp"
#include "connectors/messages/detail/UnicodeText.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"

namespace orvell::messages {

namespace {

// Trims by Unicode white space at both ends, so text made up of nothing else becomes empty. Group
// names and search queries rely on that for their empty checks.
std::string trimmed(std::string_view text) {
    icu::UnicodeString unicode = detail::unicodeOf(text);
    unicode.trim();
    return detail::utf8Of(unicode);
}

// Two or three names joined the way the person's language joins a list.
std::string joinedNames(const std::vector<std::string>& names) {
    // ICU reports failure through status, which is checked after creation and again after
    // formatting. Either failure falls through to the plain English join below.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::ListFormatter> formatter(
        icu::ListFormatter::createInstance(icu::Locale::getDefault(), status));
    if (formatter && U_SUCCESS(status)) {
        std::vector<icu::UnicodeString> items;
        items.reserve(names.size());
        for (const auto& name : names) {
            items.push_back(detail::unicodeOf(name));
        }
        icu::UnicodeString joined;
        formatter->format(items.data(), static_cast<int32_t>(items.size()), joined, status);
        if (U_SUCCESS(status)) {
            return detail::utf8Of(joined);
        }
    }
    // Needs at least one name, as front() on an empty vector is undefined; chatDisplayName calls
    // this with two or three. The fallback turns A, B and C into "A, B and C".
    std::string joined = names.front();
    for (std::size_t i = 1; i < names.size(); ++i) {
        joined += (i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return joined;
}

// A date of 0 or less counts as missing and is not converted, so a message row whose date was
// NULL, read as 0, has no time here.
std::optional<std::int64_t> millisecondsOf(std::optional<std::int64_t> databaseDate) {
    if (!databaseDate || *databaseDate < 1) {
        return std::nullopt;
    }
    return AppleDate::millisecondsFromDatabaseValue(*databaseDate);
}

// A time is inside the window when there is no window or it is at or after its start; a missing
// time only when the window starts before 1970's first millisecond.
bool insideWindow(std::optional<std::int64_t> milliseconds,
                  std::optional<std::int64_t> windowStart) {
    if (!windowStart) {
        return true;
    }
    if (!milliseconds) {
        return *windowStart < 1;
    }
    return *milliseconds >= *windowStart;
}

// A missing limit takes the fallback, a value below 1 is refused, and a value above the maximum is
// lowered to it without an error. The result is therefore at least 1 as long as the fallback and
// maximum are.
std::int64_t checkedLimit(const std::optional<std::int64_t>& limit, std::int64_t fallback,
                          std::int64_t maximum) {
    const std::int64_t value = limit.value_or(fallback);
    if (value < 1) {
        throw ConnectorError::invalidArgument("limit must be at least 1.");
    }
    return std::min(value, maximum);
}

// Converts the window start into the unit of m.date, so that SQL can drop older rows before they
// are read. None means no lower bound.
std::optional<std::int64_t> sinceDate(std::optional<std::int64_t> windowStart) {
    if (!windowStart) {
        return std::nullopt;
    }
    return AppleDate::databaseValueFromMilliseconds(*windowStart);
}

// Each tool that takes a policy calls this first, so a refused app gets its error before arguments
// are checked or the database is read.
void requireRead(const EffectivePolicy& policy) {
    if (!policy.canRead()) {
        throw ConnectorError::hiddenByRules("This app may not read Messages.");
    }
}

}  // namespace

// ---- shared pieces ----

ChatFacts MessagesConnector::chatFacts(const std::string& chatId, const ChatRow& chat) {
    return ChatFacts{chatId, chat.isGroup(), chat.textedByMe};
}

// Matches part of the name without regard to case, SMS before RCS. A missing or unfamiliar service
// name gives iMessage.
ChatService MessagesConnector::sendService(const ChatRow& chat) {
    std::string service = chat.serviceName.value_or("");
    std::transform(service.begin(), service.end(), service.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (service.find("SMS") != std::string::npos) {
        return ChatService::sms;
    }
    if (service.find("RCS") != std::string::npos) {
        return ChatService::rcs;
    }
    return ChatService::iMessage;
}

// Builds two maps that are used together: chat ROWID to public id, and public id to chat row. Both
// are filled in the same step, so an id found in idByRowID is also a key of chatsById, and the
// at() calls elsewhere depend on it. Each tool builds a new index inside its own database read.
ChatIndex MessagesConnector::chatIndex(MessagesReader& reader) const {
    const ChatIdentifierCodec codec(store_->state().chatIdKey);
    ChatIndex index;
    for (auto& chat : reader.chats()) {
        std::string chatId = codec.chatId(chat.guid);
        // Copies chatId into the first map before the next line moves it away.
        index.idByRowID.emplace(chat.rowID, chatId);
        index.chatsById.insert_or_assign(std::move(chatId), std::move(chat));
    }
    return index;
}

// A handle without a known name is shown as it is.
std::string MessagesConnector::personName(const std::string& handle) const {
    return names_->name(handle).value_or(handle);
}

std::string MessagesConnector::chatDisplayName(const ChatRow& chat) const {
    // The stored name is used for groups alone. A name of nothing but spaces counts as missing and
    // falls back to the participants.
    if (chat.isGroup() && chat.displayName) {
        std::string name = trimmed(*chat.displayName);
        if (!name.empty()) {
            return name;
        }
    }
    std::vector<std::string> names;
    names.reserve(chat.participantHandles.size());
    for (const auto& handle : chat.participantHandles) {
        names.push_back(personName(handle));
    }
    switch (names.size()) {
        case 0:
            return "Unknown chat";
        case 1:
            return names.front();
        case 2:
        case 3:
            return joinedNames(names);
        default:
            // Four or more participants are shortened to two names and a count: five give "A, B
            // and 3 others". The count is at least 2 here, so the plural fits.
            return names[0] + ", " + names[1] + " and " + std::to_string(names.size() - 2) +
                   " others";
    }
}

// The result points into index, so the index must outlive it. An unknown id and a chat the policy
// hides give different errors.
const ChatRow& MessagesConnector::visibleChat(const std::string& chatId,
                                              const EffectivePolicy& policy,
                                              const ChatIndex& index) {
    auto found = index.chatsById.find(chatId);
    if (found == index.chatsById.end()) {
        throw ConnectorError::notFound("There's no chat with that id.");
    }
    if (!policy.canSee(chatFacts(chatId, found->second))) {
        throw ConnectorError::hiddenByRules("This app may not see that chat.");
    }
    return found->second;
}

bool MessagesConnector::isShown(const MessageRow& row, std::optional<std::int64_t> windowStart,
                                const EffectivePolicy& policy) {
    // The rule applies to each row on its own, whatever query it came from. Rows looked up by guid
    // have had no SQL filter for type or date, so the checks can't be left to contentMessages.
    if (!row.isContent() || row.wasUnsent()) {
        return false;
    }
    if (!insideWindow(millisecondsOf(row.date), windowStart)) {
        return false;
    }
    const std::optional<std::string> text = row.currentText();
    // A message without text still counts when it has attachments; with neither there is nothing
    // to show.
    if (!text && !row.hasAttachments) {
        return false;
    }
    if (policy.hidesCodes()) {
        // The sender is passed for received messages only, so the person's own messages are judged
        // by their text alone. Both values are views into row and text, which outlive the call.
        std::optional<std::string_view> sender;
        if (!row.isFromMe && row.senderHandle) {
            sender = *row.senderHandle;
        }
        std::optional<std::string_view> body;
        if (text) {
            body = *text;
        }
        if (SensitiveMessageDetector::isSensitive(body, sender)) {
            return false;
        }
    }
    return true;
}

MessageAttachment MessagesConnector::messageAttachment(const AttachmentRow& row) const {
    const AttachmentFiles files = database_->attachmentFiles();
    MessageAttachment attachment;
    // The transfer name comes first, then the last part of the stored path, expanded where
    // possible. The fixed name below also covers a transfer name that is present but empty.
    if (row.transferName) {
        attachment.name = *row.transferName;
    } else if (row.filename) {
        const auto path = files.expanded(*row.filename).value_or(*row.filename);
        attachment.name = path.filename().string();
    }
    if (attachment.name.empty()) {
        attachment.name = "Attachment";
    }
    // The MIME type is preferred and the UTI is used when there is none. Both are searched for
    // parts of words, so "image/png" and "public.jpeg" both give image, and a type that matches
    // nothing gives file.
    std::string type = detail::lowercased(row.mimeType.value_or(row.uti.value_or("")));
    const auto has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
    if (has("image") || has("jpeg") || has("png") || has("heic")) {
        attachment.kind = AttachmentKind::image;
    } else if (has("video") || has("movie")) {
        attachment.kind = AttachmentKind::video;
    } else if (has("audio")) {
        attachment.kind = AttachmentKind::audio;
    } else {
        attachment.kind = AttachmentKind::file;
    }
    // Only a regular file inside the attachments folder counts as downloaded.
    attachment.downloaded = row.filename && files.exists(*row.filename);
    // The id is given only when the file is present and is an image or video, so an attachment
    // without an id can still be listed by name and kind.
    if (attachment.downloaded && row.guid &&
        (attachment.kind == AttachmentKind::image || attachment.kind == AttachmentKind::video)) {
        attachment.attachmentId = *row.guid;
    }
    return attachment;
}

// Turns rows into items in the same order, and fetches attachments and reactions for the whole
// batch first instead of once per message. Rows without a chat, or with a chat the index lacks,
// are dropped, so the result can be shorter than the input.
std::vector<MessageItem> MessagesConnector::messageItems(const std::vector<MessageRow>& rows,
                                                         const ChatIndex& index,
                                                         MessagesReader& reader) const {
    std::vector<std::int64_t> withAttachments;
    std::map<std::int64_t, std::int64_t> earliestByChat;
    for (const auto& row : rows) {
        if (row.hasAttachments) {
            withAttachments.push_back(row.rowID);
        }
        if (row.chatRowID) {
            // Keeps the oldest date per chat. A reaction is sent after its message, so reading
            // reactions from that date on covers every row of the batch. Rows dated 300, 100 and
            // 200 in one chat give 100.
            auto [entry, added] = earliestByChat.emplace(*row.chatRowID, row.date);
            if (!added) {
                entry->second = std::min(entry->second, row.date);
            }
        }
    }
    std::map<std::int64_t, std::vector<AttachmentRow>> attachments;
    if (!withAttachments.empty()) {
        attachments = reader.attachments(withAttachments);
    }
    std::map<std::string, std::vector<FoldedTapback>> reactions;
    for (const auto& [chatRowID, earliest] : earliestByChat) {
        if (!index.idByRowID.contains(chatRowID)) {
            continue;
        }
        // The fold turns a chat's reaction rows into lists keyed by the guid of the message they
        // belong to, which the item loop looks up by row.guid. If two chats give the same target,
        // the one read later replaces the other.
        for (auto& [target, folded] : TapbackFolder::fold(reader.tapbacks(chatRowID, earliest))) {
            reactions.insert_or_assign(target, std::move(folded));
        }
    }

    std::vector<MessageItem> items;
    items.reserve(rows.size());
    for (const auto& row : rows) {
        if (!row.chatRowID) {
            continue;
        }
        auto chatId = index.idByRowID.find(*row.chatRowID);
        if (chatId == index.idByRowID.end()) {
            continue;
        }
        MessageItem item;
        item.messageId = row.guid;
        item.chatId = chatId->second;
        if (row.isFromMe) {
            item.from = "me";
        } else if (row.senderHandle) {
            item.from = personName(*row.senderHandle);
        } else {
            item.from = "unknown";
        }
        item.fromMe = row.isFromMe;
        // A missing time becomes 0, because the item's field has no empty state here.
        item.sentAtMilliseconds = millisecondsOf(row.date).value_or(0);
        item.text = row.currentText();
        if (row.hasAttachments) {
            if (auto found = attachments.find(row.rowID); found != attachments.end()) {
                for (const auto& attachment : found->second) {
                    item.attachments.push_back(messageAttachment(attachment));
                }
            }
        }
        if (auto found = reactions.find(row.guid); found != reactions.end()) {
            for (const auto& reaction : found->second) {
                // The markers that tapbacks() writes in place of a handle pass through unchanged,
                // and real handles become names.
                const std::string from = reaction.sender == "me" || reaction.sender == "unknown"
                                             ? reaction.sender
                                             : personName(reaction.sender);
                item.reactions.push_back(MessageReaction{from, reaction.kind});
            }
        }
        item.replyToMessageId = row.threadOriginatorGUID;
        // NULL, a missing column and 0 all mean the message was not edited.
        item.edited = row.dateEdited.has_value() && *row.dateEdited > 0;
        items.push_back(std::move(item));
    }
    return items;
}

// ---- tools ----

ListChatsResult MessagesConnector::listChats(const EffectivePolicy& policy,
                                             const ListChatsArguments& arguments) {
    // The limit is checked before the database is opened for reading, but applied only after
    // filtering and sorting, so the newest matching chats are the ones kept.
    requireRead(policy);
    const std::int64_t limit = checkedLimit(arguments.limit, 20, ListChatsArguments::maximumLimit);
    const auto windowStart = policy.windowStartMilliseconds(clock_->now());
    ListChatsResult result;
    database_->read([&](MessagesReader& reader) {
        const ChatIndex index = chatIndex(reader);
        for (const auto& [chatId, chat] : index.chatsById) {
            const ChatFacts facts = chatFacts(chatId, chat);
            if (!policy.canSee(facts)) {
                continue;
            }
            const auto lastMessage = millisecondsOf(chat.lastMessageDate);
            // A chat whose newest message is older than the window is left out. A chat without a
            // dated message passes only when there is no window or it starts before millisecond 1.
            if (!insideWindow(lastMessage, windowStart)) {
                continue;
            }
            ChatSummary summary;
            summary.chatId = chatId;
            summary.name = chatDisplayName(chat);
            summary.kind = chat.isGroup() ? ChatKind::group : ChatKind::direct;
            summary.service = sendService(chat);
            for (const auto& handle : chat.participantHandles) {
                summary.participants.push_back(personName(handle));
            }
            summary.lastMessageAtMilliseconds = lastMessage;
            // Sending is judged apart from seeing, so a chat can be listed with canSend false.
            summary.canSend = policy.canSend(facts);
            if (arguments.query) {
                // A match on the chat's name or on any participant is enough, so a named group is
                // also found by the name of someone in it.
                bool matches = FuzzyMatch::matches(summary.name, *arguments.query);
                for (const auto& participant : summary.participants) {
                    matches = matches || FuzzyMatch::matches(participant, *arguments.query);
                }
                if (!matches) {
                    continue;
                }
            }
            result.chats.push_back(std::move(summary));
        }
    });
    // Newest first, with chats without a time counted as 0 and so at the end. The stable sort
    // keeps the index's order among equal times.
    std::stable_sort(result.chats.begin(), result.chats.end(), [](const auto& a, const auto& b) {
        return a.lastMessageAtMilliseconds.value_or(0) > b.lastMessageAtMilliseconds.value_or(0);
    });
    if (result.chats.size() > static_cast<std::size_t>(limit)) {
        result.chats.resize(static_cast<std::size_t>(limit));
    }
    return result;
}

// Takes no policy, so it offers every chat in the index. The query is tested against the display
// name alone, unlike in listChats.
ChatChoicesResult MessagesConnector::chatChoices(const std::optional<std::string>& query,
                                                 std::int64_t limit) {
    std::vector<std::pair<std::int64_t, ChatChoice>> choices;
    database_->read([&](MessagesReader& reader) {
        const ChatIndex index = chatIndex(reader);
        for (const auto& [chatId, chat] : index.chatsById) {
            ChatChoice choice;
            choice.chatId = chatId;
            choice.name = chatDisplayName(chat);
            choice.kind = chat.isGroup() ? ChatKind::group : ChatKind::direct;
            choice.service = sendService(chat);
            choice.texted = chat.textedByMe;
            choice.lastMessageAtMilliseconds = millisecondsOf(chat.lastMessageDate);
            if (query && !FuzzyMatch::matches(choice.name, *query)) {
                continue;
            }
            // The raw database date travels beside each choice as its sort key, with 0 for a chat
            // without messages.
            choices.emplace_back(chat.lastMessageDate.value_or(0), std::move(choice));
        }
    });
    std::stable_sort(choices.begin(), choices.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    ChatChoicesResult result;
    for (auto& [date, choice] : choices) {
        if (result.chats.size() >= static_cast<std::size_t>(limit)) {
            break;
        }
        result.chats.push_back(std::move(choice));
    }
    return result;
}

// Reads pages from newest to oldest, keeps the rows that may be shown and returns them oldest
// first. Since rows are filtered after each page is read, one page may not fill the limit, hence
// the loop.
ReadChatResult MessagesConnector::readChat(const EffectivePolicy& policy,
                                           const ReadChatArguments& arguments) {
    requireRead(policy);
    const auto limit = static_cast<std::size_t>(
        checkedLimit(arguments.limit, 20, ReadChatArguments::maximumLimit));
    const auto windowStart = policy.windowStartMilliseconds(clock_->now());
    return database_->read([&](MessagesReader& reader) {
        const ChatIndex index = chatIndex(reader);
        const ChatRow& chat = visibleChat(arguments.chatId, policy, index);
        std::optional<MessageCursor> cursor;
        if (arguments.beforeMessageId) {
            // The lookup by guid can give one row per chat that holds the message, so the row of
            // this chat is picked. Its date and ROWID form the cursor, which excludes the message
            // itself from the result.
            for (const auto& row : reader.messages(std::vector{*arguments.beforeMessageId})) {
                if (row.chatRowID == chat.rowID) {
                    cursor = MessageCursor{row.date, row.rowID};
                    break;
                }
            }
            if (!cursor) {
                throw ConnectorError::notFound("There's no message with that id in this chat.");
            }
        }
        const std::vector<std::int64_t> chatRowIDs{chat.rowID};
        const auto since = sinceDate(windowStart);
        std::vector<MessageRow> collected;
        std::int64_t rowsRead = 0;
        bool stoppedAtCap = false;
        // Collects one row more than asked for, so that hasMore is known without another query.
        // With a limit of 20 the loop goes on until it holds at least 21 rows or runs out.
        while (collected.size() <= limit) {
            // Bounds the work when many rows are filtered out. The test comes before each read, so
            // the total can pass the cap by less than one page.
            if (rowsRead >= maximumRowsPerCall) {
                stoppedAtCap = true;
                break;
            }
            auto page = reader.contentMessages(chatRowIDs, since, cursor, pageSize);
            rowsRead += static_cast<std::int64_t>(page.size());
            if (page.empty()) {
                break;
            }
            // Taken from the last row read, shown or not, so filtered rows are not read again. It
            // is set before the loop below moves rows out of the page.
            cursor = MessageCursor{page.back().date, page.back().rowID};
            // A page shorter than pageSize means the database has no older rows, which saves a
            // final empty read.
            const bool lastPage = static_cast<std::int64_t>(page.size()) < pageSize;
            for (auto& row : page) {
                if (isShown(row, windowStart, policy)) {
                    collected.push_back(std::move(row));
                }
            }
            if (lastPage) {
                break;
            }
        }
        ReadChatResult result;
        // Stopping at the cap also sets hasMore, because older rows may remain that were not
        // looked at.
        result.hasMore = collected.size() > limit || stoppedAtCap;
        if (collected.size() > limit) {
            collected.resize(limit);
        }
        result.messages = messageItems(collected, index, reader);
        // The rows are cut while still newest first, which keeps the newest ones; reversing before
        // the cut would keep the oldest.
        std::reverse(result.messages.begin(), result.messages.end());
        result.chatName = chatDisplayName(chat);
        return result;
    });
}

// Walks the visible chats from newest to oldest, scores each text against the query and gathers
// candidates. These are then ranked by score and cut to the limit.
MessagesResult MessagesConnector::searchMessages(const EffectivePolicy& policy,
                                                 const SearchMessagesArguments& arguments) {
    requireRead(policy);
    const std::string queryText = trimmed(arguments.query);
    if (queryText.empty()) {
        throw ConnectorError::invalidArgument("query can't be empty.");
    }
    const auto limit = static_cast<std::size_t>(
        checkedLimit(arguments.limit, 10, SearchMessagesArguments::maximumLimit));
    std::optional<std::int64_t> lowerBound = policy.windowStartMilliseconds(clock_->now());
    if (arguments.sinceMilliseconds) {
        // The later of the two starts wins, so the caller can narrow the policy's window but not
        // widen it. A window start of 1000 with a request for 500 stays 1000; without a window it
        // becomes 500.
        lowerBound = std::max(lowerBound.value_or(*arguments.sinceMilliseconds),
                              *arguments.sinceMilliseconds);
    }
    const FuzzyMatch::Query query(queryText);
    // Gathers more matches than are returned so that ranking has a choice. The default limit of 10
    // ranks the newest 50 matches, and older ones are not considered once these are found.
    const std::size_t wanted = 5 * limit;
    return database_->read([&](MessagesReader& reader) {
        const ChatIndex index = chatIndex(reader);
        std::vector<std::int64_t> chatRowIDs;
        if (arguments.chatId) {
            chatRowIDs.push_back(visibleChat(*arguments.chatId, policy, index).rowID);
        } else {
            // When no chat is visible the list stays empty, and contentMessages then gives
            // nothing. Passing none instead would search every chat, hidden ones included.
            for (const auto& [chatId, chat] : index.chatsById) {
                if (policy.canSee(chatFacts(chatId, chat))) {
                    chatRowIDs.push_back(chat.rowID);
                }
            }
        }
        std::map<std::int64_t, std::string> chatNames;
        // Builds each chat's name once and reuses it for later rows. The returned pointer stays
        // valid while more names are added, because std::map does not move its elements; it is
        // null for a chat the index lacks.
        const auto chatName = [&](std::int64_t chatRowID) -> const std::string* {
            auto id = index.idByRowID.find(chatRowID);
            if (id == index.idByRowID.end()) {
                return nullptr;
            }
            auto [entry, added] = chatNames.try_emplace(chatRowID);
            if (added) {
                entry->second = chatDisplayName(index.chatsById.at(id->second));
            }
            return &entry->second;
        };

        const auto since = sinceDate(lowerBound);
        std::vector<std::pair<int, MessageRow>> candidates;
        std::optional<MessageCursor> cursor;
        std::int64_t rowsRead = 0;
        // Stops at enough candidates or at the row cap, whichever comes first. As in readChat, the
        // cap is tested before a page is read.
        while (candidates.size() < wanted && rowsRead < maximumRowsPerCall) {
            auto page = reader.contentMessages(chatRowIDs, since, cursor, pageSize);
            rowsRead += static_cast<std::int64_t>(page.size());
            if (page.empty()) {
                break;
            }
            cursor = MessageCursor{page.back().date, page.back().rowID};
            const bool lastPage = static_cast<std::int64_t>(page.size()) < pageSize;
            for (auto& row : page) {
                if (candidates.size() >= wanted) {
                    break;
                }
                const auto text = row.currentText();
                if (!text) {
                    continue;
                }
                // The sender's name and the chat's name are scored along with the text. The
                // person's own messages add no sender name.
                std::vector<std::string> context;
                if (!row.isFromMe && row.senderHandle) {
                    context.push_back(personName(*row.senderHandle));
                }
                if (row.chatRowID) {
                    if (const std::string* name = chatName(*row.chatRowID)) {
                        context.push_back(*name);
                    }
                }
                const auto score = FuzzyMatch::score(query, *text, context);
                // A row must both match and pass the shown rule. The rule gets lowerBound and not
                // just the policy's window, so the requested start is applied here as well.
                if (!score || !isShown(row, lowerBound, policy)) {
                    continue;
                }
                candidates.emplace_back(*score, std::move(row));
            }
            if (lastPage) {
                break;
            }
        }
        // Candidates arrive newest first, and the stable sort keeps that order among equal scores.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<MessageRow> rows;
        for (auto& [score, row] : candidates) {
            if (rows.size() >= limit) {
                break;
            }
            rows.push_back(std::move(row));
        }
        return MessagesResult{messageItems(rows, index, reader)};
    });
}

// Returns the requested messages in the order of the request. Ids that are unknown, hidden by the
// policy or not shown are left out without an error, so the result can be shorter than the
// request.
MessagesResult MessagesConnector::readMessages(const EffectivePolicy& policy,
                                               const ReadMessagesArguments& arguments) {
    requireRead(policy);
    // Counts the ids as given, so repeated ids use up the allowance too.
    if (arguments.messageIds.size() > ReadMessagesArguments::maximumCount) {
        throw ConnectorError::invalidArgument("Ask for at most " +
                                              std::to_string(ReadMessagesArguments::maximumCount) +
                                              " messages at once.");
    }
    if (arguments.messageIds.empty()) {
        return MessagesResult{};
    }
    const auto windowStart = policy.windowStartMilliseconds(clock_->now());
    return database_->read([&](MessagesReader& reader) {
        const ChatIndex index = chatIndex(reader);
        // Removes repeated ids so that each guid is bound once in the query.
        const std::set<std::string> unique(arguments.messageIds.begin(),
                                           arguments.messageIds.end());
        std::map<std::string, MessageRow> used;
        // A message in several chats comes back once for each. It is kept if at least one of those
        // chats is visible, and the last row that passes decides which chat the item names.
        for (auto& row : reader.messages(std::vector<std::string>(unique.begin(), unique.end()))) {
            if (!row.chatRowID) {
                continue;
            }
            auto chatId = index.idByRowID.find(*row.chatRowID);
            if (chatId == index.idByRowID.end() ||
                !policy.canSee(chatFacts(chatId->second, index.chatsById.at(chatId->second))) ||
                !isShown(row, windowStart, policy)) {
                continue;
            }
            // The guid is copied out first, because the row that holds it is moved in the same
            // call that uses it as the key.
            std::string guid = row.guid;
            used.insert_or_assign(std::move(guid), std::move(row));
        }
        std::vector<MessageRow> rows;
        for (const auto& id : arguments.messageIds) {
            if (auto found = used.find(id); found != used.end()) {
                // Copies the row instead of moving it, since an id requested twice is returned
                // twice.
                rows.push_back(found->second);
            }
        }
        return MessagesResult{messageItems(rows, index, reader)};
    });
}

}  // namespace orvell::messages
