// The message-received events of MessagesConnector: scanning the message table past a saved
// cursor, replaying from an acknowledged message, and recording acknowledgements.

#include <chrono>
#include <unordered_set>

#include "connectors/messages/AppleDate.hpp"
#include "connectors/messages/ChatIdentifierCodec.hpp"
#include "connectors/messages/MessagesConnector.hpp"

namespace orvell::messages {

namespace {

EventFrame receivedEvent(const MessageRow& row, std::int64_t occurredAt, std::string chatId) {
    EventFrame event;
    event.connector = ConnectorID::messages;
    event.name = std::string(MessagesEvent::messageReceived);
    // The message's guid is the event's id, which lets replayEvents find the row again from the id
    // alone.
    event.eventId = row.guid;
    event.occurredAtMilliseconds = occurredAt;
    event.data = *JSONValue::encoding(MessageReceivedEventData{std::move(chatId)}).ifObject();
    return event;
}

}  // namespace

// Works from one copy of the state and keeps the new cursor in a local until the read has ended. A
// read that throws midway therefore saves no cursor and delivers no event.
std::vector<EventFrame> MessagesConnector::scanForNewMessages() {
    const ConnectorState state = store_->state();
    if (!state.lastScannedRowID) {
        // Messages already there when the connector first looks never become events.
        try {
            const std::int64_t largest = database_->read(
                [](MessagesReader& reader) { return reader.maximumMessageRowID(); });
            // When the read throws, the cursor stays unset and the next scan tries to mark the end
            // again.
            store_->update([&](ConnectorState& saved) { saved.lastScannedRowID = largest; });
        } catch (...) {
        }
        return {};
    }

    std::vector<EffectivePolicy> readers;
    for (auto& policy : state.policies.effectivePolicies()) {
        if (policy.canRead()) {
            readers.push_back(std::move(policy));
        }
    }
    const std::unordered_set<std::string> sent(state.sentMessageGUIDs.begin(),
                                               state.sentMessageGUIDs.end());
    const ChatIdentifierCodec codec(state.chatIdKey);
    // Taken once, so all rows of a scan are aged against the same moment. Wall time measures a
    // message's age; steady time measures holds, which a changed system clock must not stretch.
    const std::int64_t nowMs = millisecondsSince1970(clock_->now());
    const MessagesClock::SteadyTime steadyNow = clock_->steadyNow();
    const auto settling = std::chrono::milliseconds(unlinkedSettlingMilliseconds);

    std::int64_t cursor = *state.lastScannedRowID;
    std::vector<EventFrame> events;
    try {
        database_->read([&](MessagesReader& reader) {
            // Read only when a batch has a row that may become an event: most wakes find no new
            // row, and the chat query touches every message.
            std::optional<ChatIndex> chats;
            for (;;) {
                const std::vector<MessageRow> rows = reader.messages(cursor, eventBatchSize);
                for (const MessageRow& row : rows) {
                    const std::int64_t dateMs =
                        AppleDate::millisecondsFromDatabaseValue(row.date).value_or(nowMs);
                    // A date in the future gives a negative age, which counts as younger than the
                    // settling time. The saturating form keeps an extreme date from overflowing.
                    const std::int64_t age = saturatingSubtract(nowMs, dateMs);
                    if (!row.chatRowID && age < unlinkedSettlingMilliseconds) {
                        // The link may still be on its way. A row whose date never lets it age
                        // (none, or in the future) waits only as long since it first stopped a
                        // scan, so that it cannot hold back every later message for good.
                        const auto hold = unlinkedHolds_.try_emplace(row.rowID, steadyNow).first;
                        // try_emplace keeps the time of the first stop. A row first held at 0 s
                        // still stops a scan at 4 s, but at 10 s it is let through. The return
                        // ends only the read: the cursor stays before this row, and events already
                        // gathered are still delivered.
                        if (steadyNow - hold->second < settling) {
                            return;
                        }
                    }
                    // Moves before the filters, so a row passed over below is not looked at again
                    // by the next scan. An unlinked row that has finished waiting is passed this
                    // way, without an event.
                    cursor = row.rowID;
                    if (!row.isContent() || row.isFromMe || row.wasUnsent() ||
                        sent.contains(row.guid) || age >= oldestEventMilliseconds ||
                        !row.chatRowID || readers.empty()) {
                        continue;
                    }
                    if (!chats) {
                        chats.emplace();
                        for (auto& chat : reader.chats()) {
                            std::string chatId = codec.chatId(chat.guid);
                            // The id is copied here and moved in the next statement, and
                            // chat.rowID is read before the chat is moved, so these two statements
                            // cannot change places.
                            chats->idByRowID.emplace(chat.rowID, chatId);
                            chats->chatsById.insert_or_assign(std::move(chatId), std::move(chat));
                        }
                    }
                    const auto id = chats->idByRowID.find(*row.chatRowID);
                    if (id == chats->idByRowID.end()) {
                        continue;
                    }
                    const auto chat = chats->chatsById.find(id->second);
                    if (chat == chats->chatsById.end()) {
                        continue;
                    }
                    const ChatFacts facts = chatFacts(id->second, chat->second);
                    for (const EffectivePolicy& policy : readers) {
                        if (policy.canSee(facts)) {
                            events.push_back(receivedEvent(row, dateMs, id->second));
                            // One app that may see the chat is enough: a message gives one event,
                            // however many apps can read it.
                            break;
                        }
                    }
                }
                // A batch that is not full was the last one. With 1,200 new rows the batches hold
                // 500, 500 and 200; with exactly 1,000 a third, empty one ends the loop.
                if (static_cast<std::int64_t>(rows.size()) < eventBatchSize) {
                    return;
                }
            }
        });
    } catch (...) {
        // The same messages are scanned again next time.
        return {};
    }

    // Saved before the delegate is told, so a later scan starts past these rows whatever happens
    // during delivery.
    store_->update([&](ConnectorState& saved) { saved.lastScannedRowID = cursor; });
    // Drops the holds of rows the cursor has passed. With the cursor at 120, a hold on 118 goes
    // and one on 121 stays.
    unlinkedHolds_.erase(unlinkedHolds_.begin(), unlinkedHolds_.upper_bound(cursor));
    if (const auto delegate = delegate_.lock()) {
        for (const EventFrame& event : events) {
            delegate->connectorDidEmitEvent(event);
        }
    }
    return events;
}

std::vector<EventFrame> MessagesConnector::replayEvents(
    const std::optional<std::string>& afterEventId) {
    std::optional<std::int64_t> cursor;
    if (afterEventId) {
        try {
            const std::vector<MessageRow> rows = database_->read(
                [&](MessagesReader& reader) { return reader.messages({*afterEventId}); });
            if (!rows.empty()) {
                cursor = rows.front().rowID;
            }
        } catch (...) {
        }
        // An unknown guid or a failed lookup falls back to the saved cursor, which makes this an
        // ordinary scan. Without a saved cursor nothing is scanned or changed.
        if (!cursor) {
            cursor = store_->state().lastScannedRowID;
            if (!cursor) {
                return {};
            }
        }
    } else {
        try {
            cursor = database_->read(
                [](MessagesReader& reader) { return reader.maximumMessageRowID(); });
        } catch (...) {
            return {};
        }
    }
    // The scan reads its start from the store, so the cursor must be saved first. Rows after it
    // pass through all the filters again, under the policies of now, and their events reach the
    // delegate again.
    store_->update([&](ConnectorState& saved) { saved.lastScannedRowID = cursor; });
    return scanForNewMessages();
}

void MessagesConnector::acknowledgeEvent(const std::string& eventId) {
    // replayEvents does not read this value; it gets its starting id from its caller.
    store_->update([&](ConnectorState& saved) { saved.lastAcknowledgedEventId = eventId; });
}

}  // namespace orvell::messages
