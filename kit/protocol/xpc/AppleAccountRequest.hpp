#pragma once

// The application asks the Messages agent for the Apple account its Messages data belongs to.
// The application always sends true; the agent answers any request that reads.

#include <optional>
#include <string>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct AppleAccountRequest {
    bool appleAccount = true;

    bool operator==(const AppleAccountRequest&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("appleAccount", &AppleAccountRequest::appleAccount)};
    }
};

struct AppleAccountReply {
    // The account signed in to Messages on this Mac, or none (the key is then left out).
    std::optional<std::string> appleAccount;

    bool operator==(const AppleAccountReply&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("appleAccount", &AppleAccountReply::appleAccount)};
    }
};

}  // namespace orvell
