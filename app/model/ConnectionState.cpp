/*
 * Works out the token of a signed-in account and the growing wait between connection attempts.
 */
#include "app/model/ConnectionState.hpp"

#include <algorithm>

namespace orvell::app {

std::optional<std::string> AccountState::deviceToken() const {
    if (kind != Kind::signedIn || !credentials) {
        return std::nullopt;
    }
    return credentials->deviceToken;
}

std::chrono::seconds reconnectDelay(std::int64_t attempt) {
    // 2^6 is already past the cap.
    if (attempt >= 6) {
        return kLongestReconnectDelay;
    }
    // Also keeps a negative count away from the shift below.
    if (attempt <= 0) {
        return std::chrono::seconds(1);
    }
    return std::min(std::chrono::seconds(std::int64_t{1} << attempt), kLongestReconnectDelay);
}

std::int64_t nextReconnectAttempt(std::int64_t attempt) {
    // Adds before clamping, so -5 becomes 0 and the limit stays the limit.
    return std::clamp<std::int64_t>(attempt + (attempt < kReconnectAttemptLimit ? 1 : 0), 0,
                                    kReconnectAttemptLimit);
}

}  // namespace orvell::app
