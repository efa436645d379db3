/*
 * Writing goes from a frame's kind to its type text and payload record, then through toJson and
 * one shared object builder to writeJson. Reading parses the text once, looks its "type" up in a
 * table, and uses the index found there as the Kind that picks the record to decode from the same
 * parsed value. Each direction has its own table, so a type of one direction is unknown in the
 * other. All of this rests on the tables, the Kind enumerations and the frames' variants sharing
 * one order.
 */
#include "kit/protocol/frames/FrameCoder.hpp"

#include <array>
#include <variant>

namespace orvell {

namespace {

// The "type" text of each case, in the order of the families' Kind enumerations.
constexpr std::array<std::string_view, 5> kMacTypes = {"hello", "result", "event", "sleep", "ping"};
// Writing casts a kind to an index into this table and reading casts the index back, so a new
// frame's text must stand at its enumerator's position: "call" at index 2 is Kind::call.
constexpr std::array<std::string_view, 5> kWorkerTypes = {"welcome", "policies", "call", "ack",
                                                          "pong"};

// The JSON writer's problem text for a string that isn't UTF-8.
constexpr std::string_view kNotUtf8Problem = "a text is not valid UTF-8";

// Writes the payload's object with "type" added (or "type" alone) as frame text.
std::string frameText(std::string_view type, const JSONValue* payload) {
    JSONObject::Storage members;
    if (payload != nullptr) {
        // The payload must hold an object, since the pointer is dereferenced unchecked; callers
        // pass null or the toJson of a frame record.
        const JSONObject& object = *payload->ifObject();
        members.reserve(object.size() + 1);
        members.assign(object.begin(), object.end());
    }
    // Appending here may break the key order, which fromMembers restores. It also keeps the last
    // of equal keys, so this "type" would win over one in the payload.
    members.emplace_back(std::string(FrameTypeKey), JSONValue(type));
    try {
        return writeJson(JSONValue(JSONObject::fromMembers(std::move(members))), JsonStyle{});
    } catch (const JsonWriteError& error) {
        // The problem text is what tells this case from the writer's others, so the constant must
        // match the writer's wording exactly. Anything else, such as a NaN, goes on as the
        // JsonWriteError it was.
        if (error.problem() == kNotUtf8Problem) {
            throw FrameCodingError::notText();
        }
        throw;
    }
}

template <class Frame>
std::string payloadText(std::string_view type, const Frame* payload) {
    if (payload == nullptr) {
        return frameText(type, nullptr);
    }
    const JSONValue value = toJson(*payload);
    return frameText(type, &value);
}

// Reads the top-level object and its "type" text; the index of the type in `types`, or
// unknownType.
template <std::size_t N>
std::size_t readType(const JSONValue& value, const std::array<std::string_view, N>& types) {
    // A missing or non-string "type" is reported as a JSON read error at that key; a string that
    // matches no entry becomes unknownType instead. The match is exact, so "Ping" is not "ping".
    const JsonPath root;
    const JSONObject& object = json_detail::requireObject(value, root);
    const JSONValue* type = object.find(FrameTypeKey);
    if (type == nullptr) {
        json_detail::throwMissingKey(root.key(FrameTypeKey));
    }
    const std::string& text = json_detail::requireString(*type, root.key(FrameTypeKey));
    for (std::size_t i = 0; i < N; ++i) {
        if (types[i] == text) {
            return i;
        }
    }
    throw FrameCodingError::unknownType(text);
}

}  // namespace

FrameCodingError FrameCodingError::unknownType(std::string typeText) {
    // Built before the return, because typeText is moved away there.
    std::string description = "This version doesn't understand \"" + typeText + "\" frames.";
    return FrameCodingError(Kind::unknownType, std::move(typeText), std::move(description));
}

FrameCodingError FrameCodingError::notText() {
    return FrameCodingError(Kind::notText, {}, "The frame isn't UTF-8 text.");
}

std::string FrameCoder::text(const MacFrame& frame) {
    const std::string_view type = kMacTypes[static_cast<std::size_t>(frame.kind())];
    switch (frame.kind()) {
        case MacFrame::Kind::hello:
            return payloadText(type, frame.ifHello());
        case MacFrame::Kind::result:
            return payloadText(type, frame.ifResult());
        case MacFrame::Kind::event:
            return payloadText(type, frame.ifEvent());
        case MacFrame::Kind::sleep:
            return payloadText(type, frame.ifSleep());
        case MacFrame::Kind::ping:
            break;
    }
    // Only ping gets here. It has no payload, so its text is {"type":"ping"}, the same as
    // DeviceProtocol::pingText.
    return frameText(type, nullptr);
}

std::string FrameCoder::text(const WorkerFrame& frame) {
    const std::string_view type = kWorkerTypes[static_cast<std::size_t>(frame.kind())];
    switch (frame.kind()) {
        case WorkerFrame::Kind::welcome:
            return payloadText(type, frame.ifWelcome());
        case WorkerFrame::Kind::policies:
            return payloadText(type, frame.ifPolicies());
        case WorkerFrame::Kind::call:
            return payloadText(type, frame.ifCall());
        case WorkerFrame::Kind::ack:
            return payloadText(type, frame.ifAck());
        case WorkerFrame::Kind::pong:
            break;
    }
    return frameText(type, nullptr);
}

WorkerFrame FrameCoder::workerFrame(std::string_view text) {
    const JSONValue value = readJson(text);
    // readType returns 0 to 4 or throws, so the cast always names an enumerator. Each record is
    // then decoded from the whole object, "type" included.
    switch (static_cast<WorkerFrame::Kind>(readType(value, kWorkerTypes))) {
        case WorkerFrame::Kind::welcome:
            return WorkerFrame::welcome(fromJson<WelcomeFrame>(value));
        case WorkerFrame::Kind::policies:
            return WorkerFrame::policies(fromJson<ConnectorPoliciesFrame<JSONValue>>(value));
        case WorkerFrame::Kind::call:
            return WorkerFrame::call(fromJson<CallFrame>(value));
        case WorkerFrame::Kind::ack:
            return WorkerFrame::ack(fromJson<AckFrame>(value));
        case WorkerFrame::Kind::pong:
            break;
    }
    // Reached for pong alone; other keys in its text are ignored.
    return WorkerFrame::pong();
}

MacFrame FrameCoder::macFrame(std::string_view text) {
    const JSONValue value = readJson(text);
    switch (static_cast<MacFrame::Kind>(readType(value, kMacTypes))) {
        case MacFrame::Kind::hello:
            return MacFrame::hello(fromJson<HelloFrame>(value));
        case MacFrame::Kind::result:
            return MacFrame::result(fromJson<ResultFrame>(value));
        case MacFrame::Kind::event:
            return MacFrame::event(fromJson<EventFrame>(value));
        case MacFrame::Kind::sleep:
            return MacFrame::sleep(fromJson<SleepFrame>(value));
        case MacFrame::Kind::ping:
            break;
    }
    return MacFrame::ping();
}

}  // namespace orvell
