#include "platform/net/NetworkMonitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/runtime/ManualLoop.hpp"

namespace orvell {
namespace {

using namespace std::chrono_literals;

// Uses this machine's own netlink: whatever its network, the monitor answers once at start.
TEST(NetworkMonitorTest, AnswersOnceAtStart) {
    ManualLoop loop;
    std::vector<bool> answers;
    {
        NetworkMonitor monitor(loop, [&](bool satisfied) { answers.push_back(satisfied); });
        monitor.start();
        monitor.start();
        const auto guard = std::chrono::steady_clock::now() + 20s;
        while (answers.empty() && std::chrono::steady_clock::now() < guard) {
            loop.runUntilIdle();
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_EQ(answers.size(), 1u);
    // Nothing reaches the handler once the monitor is gone.
    loop.runUntilIdle();
    EXPECT_EQ(answers.size(), 1u);
}

}  // namespace
}  // namespace orvell
