/*
 * Exercises the logind power assertions and sleep notifications against whatever the machine
 * offers. The two tests have opposite skip conditions, so a machine with a system bus runs one and
 * a machine without it runs the other.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/power/PowerAssertions.hpp"
#include "platform/power/SleepNotifications.hpp"
#include "platform/runtime/ManualLoop.hpp"

namespace orvell {
namespace {

// Looks only for the socket's path; it does not show that logind answers behind it.
bool hasSystemBus() {
    return std::filesystem::exists("/run/dbus/system_bus_socket");
}

TEST(LogindTest, WithoutASystemBusAssertionsAndSleepMessagesFailWithACode) {
    if (hasSystemBus()) {
        GTEST_SKIP() << "this machine has a system bus";
    }
    LogindPowerAssertions assertions;
    const PowerAssertionResult result =
        assertions.createPreventSystemSleep("Orvell keeps this Mac awake so AI apps can reach it");
    EXPECT_FALSE(result.succeeded());
    EXPECT_LT(result.returnCode, 0);
    // An id of 0 stands for no assertion, just as 0 from registerForSystemPower() below means that
    // nothing was registered; lastError() then holds the negative code.
    EXPECT_EQ(result.id, 0u);
    assertions.release(12);  // unknown: ignored

    ManualLoop loop;
    LogindSleepNotifications notifications(loop);
    EXPECT_EQ(notifications.registerForSystemPower([](std::uint32_t, std::int64_t) {}), 0u);
    EXPECT_LT(notifications.lastError(), 0);
}

TEST(LogindTest, OnASystemBusTheListenerRegisters) {
    if (!hasSystemBus()) {
        GTEST_SKIP() << "no system bus on this machine";
    }
    ManualLoop loop;
    LogindSleepNotifications notifications(loop);
    // logind may be absent even with a bus; registering only listens for its signal.
    EXPECT_NE(notifications.registerForSystemPower([](std::uint32_t, std::int64_t) {}), 0u);
    LogindPowerAssertions assertions;
    const PowerAssertionResult result = assertions.createPreventSystemSleep("Orvell test");
    // Either outcome passes, since logind may refuse or be absent, but an assertion that was
    // obtained is given back.
    if (result.succeeded()) {
        assertions.release(result.id);
    }
}

}  // namespace
}  // namespace orvell
