#pragma once

// FakePowerAssertions: assertions kept in memory. Creation succeeds with fresh handles (1, 2, ...)
// unless `refusal` holds a return code; every creation and release is noted.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/power/PowerAssertions.hpp"

namespace orvell::testing {

class FakePowerAssertions final : public PowerAssertions {
public:
    std::optional<int> refusal;
    std::set<PowerAssertionID> held;
    std::vector<std::string> names;  // of each created assertion
    int creations = 0;
    std::vector<PowerAssertionID> released;

    PowerAssertionResult createPreventSystemSleep(std::string_view name) override {
        ++creations;
        if (refusal) {
            return {*refusal, 0};
        }
        const PowerAssertionID id = next_++;
        held.insert(id);
        names.emplace_back(name);
        return {0, id};
    }
    void release(PowerAssertionID id) override {
        released.push_back(id);
        held.erase(id);
    }

private:
    PowerAssertionID next_ = 1;
};

}  // namespace orvell::testing
