#pragma once

// The Mac is about to sleep; says whether the person's keep-awake switch was on.

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct SleepFrame {
    bool keepAwake = false;

    bool operator==(const SleepFrame&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("keepAwake", &SleepFrame::keepAwake)};
    }
};

}  // namespace orvell
