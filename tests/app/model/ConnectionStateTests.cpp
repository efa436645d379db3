/*
 * Checks the wait before each reconnection, the counter that feeds it, and the equality of the
 * connection and account states.
 */
#include "app/model/ConnectionState.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace orvell::app {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionStateTest, BackOffAfterEachDrop) {
    struct Case {
        std::int64_t attempt;
        std::chrono::seconds delay;
    };
    // The wait doubles with each attempt and is capped at 60 seconds: attempt 5 gives 32, and
    // attempt 6 would give 64 and so gives 60. Attempts 63, 64 and the largest integer stand where
    // doubling would overflow 64 bits, so the cap must be applied without computing the power. A
    // negative attempt waits as long as attempt 0.
    const std::vector<Case> cases{{0, 1s},
                                  {1, 2s},
                                  {2, 4s},
                                  {5, 32s},
                                  {6, 60s},
                                  {63, 60s},
                                  {64, 60s},
                                  {kReconnectAttemptLimit, 60s},
                                  {std::numeric_limits<std::int64_t>::max(), 60s},
                                  {-1, 1s}};
    for (const Case& c : cases) {
        EXPECT_EQ(reconnectDelay(c.attempt), c.delay) << c.attempt;
    }
}

TEST(ConnectionStateTest, TheDropCountStopsAtItsLimit) {
    EXPECT_EQ(nextReconnectAttempt(0), 1);
    EXPECT_EQ(nextReconnectAttempt(6), 7);
    EXPECT_EQ(nextReconnectAttempt(kReconnectAttemptLimit - 1), kReconnectAttemptLimit);
    EXPECT_EQ(nextReconnectAttempt(kReconnectAttemptLimit), kReconnectAttemptLimit);
    // Adding one to this value would overflow, so the limit has to be checked before the addition.
    EXPECT_EQ(nextReconnectAttempt(std::numeric_limits<std::int64_t>::max()),
              kReconnectAttemptLimit);
}

TEST(ConnectionStateTest, EqualityByCaseAndText) {
    EXPECT_EQ(ConnectionStatus::offline(), ConnectionStatus::offline(std::nullopt));
    EXPECT_NE(ConnectionStatus::offline(), ConnectionStatus::offline("Asleep"));
    // The same text in two different states is still unequal.
    EXPECT_NE(ConnectionStatus::offline("x"), ConnectionStatus::needsUpdate("x"));
    EXPECT_EQ(ConnectionStatus::needsUpdate("Old"), ConnectionStatus::needsUpdate("Old"));
    EXPECT_NE(ConnectionStatus::connecting(), ConnectionStatus::connected());

    const DeviceCredentials one{"d1", "t1", "me@example.com"};
    DeviceCredentials other = one;
    // Only the label differs, so this shows that it takes part in the comparison along with the
    // device's id and token.
    other.accountLabel = "you@example.com";
    EXPECT_EQ(AccountState::signedIn(one), AccountState::signedIn(one));
    EXPECT_NE(AccountState::signedIn(one), AccountState::signedIn(other));
    EXPECT_NE(AccountState::signedOut(), AccountState::signingIn());
    EXPECT_EQ(AccountState::signedIn(one).deviceToken(), "t1");
    EXPECT_EQ(AccountState::signingIn().deviceToken(), std::nullopt);
}

}  // namespace
}  // namespace orvell::app
