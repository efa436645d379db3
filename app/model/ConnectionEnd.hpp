#pragma once

// ConnectionEnd: how one device connection ended by itself. The device connection makes it; the
// connection lifecycle acts on it. Two ends are equal when their case and text are.

#include <cstdint>
#include <optional>
#include <string>

namespace orvell::app {

struct ConnectionEnd {
    enum class Kind : std::uint8_t {
        protocolMismatch,      // closed with 4002; `text` is the close reason, if any
        dropped,               // any other end; `text` says why
        unauthorized,          // the upgrade was answered with 401
        disconnectedByPerson,  // closed with 4001
        replaced,              // closed with 4000
    };

    Kind kind = Kind::dropped;
    std::optional<std::string> text;

    static ConnectionEnd protocolMismatch(std::optional<std::string> reason) {
        return {Kind::protocolMismatch, std::move(reason)};
    }
    static ConnectionEnd dropped(std::string why) { return {Kind::dropped, std::move(why)}; }
    static ConnectionEnd unauthorized() { return {Kind::unauthorized, std::nullopt}; }
    static ConnectionEnd disconnectedByPerson() {
        return {Kind::disconnectedByPerson, std::nullopt};
    }
    static ConnectionEnd replaced() { return {Kind::replaced, std::nullopt}; }

    // The case and its text: "dropped(No answer from Orvell for 75 seconds.)", "replaced".
    std::string description() const;

    bool operator==(const ConnectionEnd&) const = default;
};

}  // namespace orvell::app
