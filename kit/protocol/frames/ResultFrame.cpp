/*
 * Converts a call's answer by hand, because the value of "ok" decides which other key belongs to
 * the record. Reading and writing both map that flag to the two sides of CallOutcome.
 */
#include "kit/protocol/frames/ResultFrame.hpp"

namespace orvell {

namespace {

// The reference points into the object's storage, so the object must outlive its use. A missing
// key throws with its full path.
const JSONValue& requireKey(const JSONObject& object, std::string_view key, const JsonPath& path) {
    if (const JSONValue* v = object.find(key)) {
        return *v;
    }
    json_detail::throwMissingKey(path.key(key));
}

}  // namespace

ResultFrame JsonCodec<ResultFrame>::read(const JSONValue& value, const JsonPath& path) {
    const JSONObject& object = json_detail::requireObject(value, path);
    std::string id = fromJson<std::string>(requireKey(object, "id", path), path.key("id"));
    if (fromJson<bool>(requireKey(object, "ok", path), path.key("ok"))) {
        JSONObject result =
            fromJson<JSONObject>(requireKey(object, "value", path), path.key("value"));
        return ResultFrame{std::move(id), CallOutcome::success(std::move(result))};
    }
    ConnectorFailure failure =
        fromJson<ConnectorFailure>(requireKey(object, "error", path), path.key("error"));
    return ResultFrame{std::move(id), CallOutcome::failure(std::move(failure))};
}

JSONValue JsonCodec<ResultFrame>::write(const ResultFrame& frame) {
    JSONObject::Storage members;
    // Either branch gives three members: the id, the flag, and the value or error.
    members.reserve(3);
    members.emplace_back("id", JSONValue(frame.id));
    if (const JSONObject* result = frame.outcome.ifSuccess()) {
        members.emplace_back("ok", JSONValue(true));
        members.emplace_back("value", JSONValue(*result));
    } else {
        members.emplace_back("ok", JSONValue(false));
        // An outcome that isn't a success holds a failure, so this pointer is not null.
        members.emplace_back("error", toJson(*frame.outcome.ifFailure()));
    }
    return JSONValue(JSONObject::fromMembers(std::move(members)));
}

}  // namespace orvell
