#pragma once
// What the person sees of the device connection and of the account, and the back-off between
// two connection attempts. Plain values compared case by case, with their texts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/model/DeviceCredentialStore.hpp"

namespace orvell::app {

struct ConnectionStatus {
    enum class Kind : std::uint8_t { offline, needsUpdate, connecting, connected };
    Kind kind = Kind::offline;
    // Why it is offline, or the service's reason for needing an update; none for the others.
    std::optional<std::string> text;

    static ConnectionStatus offline(std::optional<std::string> text = std::nullopt) {
        return {Kind::offline, std::move(text)};
    }
    static ConnectionStatus needsUpdate(std::optional<std::string> reason) {
        return {Kind::needsUpdate, std::move(reason)};
    }
    static ConnectionStatus connecting() { return {Kind::connecting, std::nullopt}; }
    static ConnectionStatus connected() { return {Kind::connected, std::nullopt}; }

    bool operator==(const ConnectionStatus&) const = default;
};

struct AccountState {
    enum class Kind : std::uint8_t { signedIn, signedOut, signingIn };
    Kind kind = Kind::signedOut;
    // Only for signedIn.
    std::optional<DeviceCredentials> credentials;

    static AccountState signedIn(DeviceCredentials credentials) {
        return {Kind::signedIn, std::move(credentials)};
    }
    static AccountState signedOut() { return {Kind::signedOut, std::nullopt}; }
    static AccountState signingIn() { return {Kind::signingIn, std::nullopt}; }

    bool isSignedIn() const { return kind == Kind::signedIn; }
    // The device token while signed in.
    std::optional<std::string> deviceToken() const;

    bool operator==(const AccountState&) const = default;
};

// The wait before the next attempt after `attempt` drops without a welcome: 1, 2, 4, ... 32
// seconds, then 60 seconds from the seventh drop on (no shift or power is taken past that).
std::chrono::seconds reconnectDelay(std::int64_t attempt);
// The drop count after one more drop; it stops growing at kReconnectAttemptLimit.
std::int64_t nextReconnectAttempt(std::int64_t attempt);
inline constexpr std::int64_t kReconnectAttemptLimit = 1'000'000;
inline constexpr std::chrono::seconds kLongestReconnectDelay{60};

}  // namespace orvell::app
