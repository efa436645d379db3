#pragma once

// The answer to one call: the call's id and either the tool's result or a failure. On the wire
// the outcome is spread over "ok" and one of "value" (ok true) or "error" (ok false).

#include <string>
#include <utility>
#include <variant>

#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

class CallOutcome {
public:
    static CallOutcome success(JSONObject value) { return CallOutcome(std::move(value)); }
    static CallOutcome failure(ConnectorFailure failure) { return CallOutcome(std::move(failure)); }

    bool isSuccess() const { return std::holds_alternative<JSONObject>(value_); }
    // The tool's result record, or null for a failure.
    const JSONObject* ifSuccess() const { return std::get_if<JSONObject>(&value_); }
    // The failure, or null for a success.
    const ConnectorFailure* ifFailure() const { return std::get_if<ConnectorFailure>(&value_); }

    bool operator==(const CallOutcome&) const = default;

private:
    explicit CallOutcome(JSONObject value) : value_(std::move(value)) {}
    explicit CallOutcome(ConnectorFailure failure) : value_(std::move(failure)) {}

    std::variant<JSONObject, ConnectorFailure> value_;
};

struct ResultFrame {
    std::string id;
    CallOutcome outcome;

    bool operator==(const ResultFrame&) const = default;
};

// "ok" alone chooses which of "value" and "error" is read, and that one is required; the other
// is ignored.
template <>
struct JsonCodec<ResultFrame> {
    static ResultFrame read(const JSONValue& value, const JsonPath& path);
    static JSONValue write(const ResultFrame& frame);
};

}  // namespace orvell
