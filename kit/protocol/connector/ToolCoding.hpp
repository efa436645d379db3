#pragma once

// How every connector reads a tool's arguments and writes its result record: arguments that do
// not decode are the caller's mistake (INVALID_ARGUMENT, naming the tool), a result that does not
// encode as a JSON object is ours (INTERNAL).

#include <string>

#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/json/JSONValue.hpp"
#include "kit/protocol/json/JsonErrors.hpp"

namespace orvell {

template <class T>
T decodeToolArguments(const CallFrame& frame) {
    try {
        return JSONValue(frame.arguments).decoded<T>();
    } catch (const JsonError&) {
        throw ConnectorError::invalidArgument("The arguments don't match " + frame.tool + ".");
    }
}

template <class T>
JSONObject encodeToolResult(const T& record) {
    const JSONValue value = JSONValue::encoding(record);
    if (const JSONObject* object = value.ifObject()) {
        return *object;
    }
    throw ConnectorError::internalError("A result wasn't an object.");
}

}  // namespace orvell
