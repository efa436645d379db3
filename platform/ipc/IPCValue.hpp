#pragma once

// One argument of a message on a connection: data (bytes passed unchanged), a text, an absent
// text, or a Boolean.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"

namespace orvell {

class IPCValue {
public:
    // The tags of the four kinds on the wire.
    enum class Kind : std::uint8_t { data = 1, text = 2, absentText = 3, boolean = 4 };

    static IPCValue data(std::string bytes) { return IPCValue(Kind::data, std::move(bytes)); }
    static IPCValue text(std::string text) { return IPCValue(Kind::text, std::move(text)); }
    static IPCValue absentText() { return IPCValue(Kind::absentText, {}); }
    static IPCValue optionalText(std::optional<std::string> text) {
        return text ? IPCValue::text(std::move(*text)) : absentText();
    }
    static IPCValue boolean(bool flag) {
        IPCValue value(Kind::boolean, {});
        value.flag_ = flag;
        return value;
    }

    Kind kind() const { return kind_; }
    // The bytes of data or the text; empty for the other kinds.
    const std::string& bytes() const { return bytes_; }
    std::string takeBytes() { return std::move(bytes_); }
    // The text, or none for an absent text.
    std::optional<std::string> takeOptionalText() {
        if (kind_ != Kind::text) {
            return std::nullopt;
        }
        return std::move(bytes_);
    }
    bool flag() const { return flag_; }

    // Whether the value may stand where an interface names `kind` (an absent text only where a
    // text may be absent).
    bool fits(XPCValueKind kind) const;

    bool operator==(const IPCValue&) const = default;

private:
    IPCValue(Kind kind, std::string bytes) : kind_(kind), bytes_(std::move(bytes)) {}

    Kind kind_;
    std::string bytes_;
    bool flag_ = false;
};

// An argument list made by moving each value in (a braced list would copy every byte of them).
//
//   connection->send("call:reply:", ipcArguments(IPCValue::data(std::move(bytes))), ...);
template <class... Values>
std::vector<IPCValue> ipcArguments(Values&&... values) {
    std::vector<IPCValue> arguments;
    arguments.reserve(sizeof...(values));
    (arguments.push_back(std::forward<Values>(values)), ...);
    return arguments;
}

}  // namespace orvell
