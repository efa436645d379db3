/*
 * Checks when a downloaded update gets installed, using a hand-driven loop and a fake update
 * framework so that no real time passes. A value in the bundle decides whether start() makes a
 * controller at all. The framework then reports back through its delegate, and a waiting update is
 * installed by a 30 second tick once the quiet test allows it, or at once by installReadyUpdate().
 * A change to the can-check flag arrives through the loop, so a test has to run the loop before
 * reading it.
 */
#include "app/model/AppUpdater.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/model/BundleInformation.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeUpdateFramework.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpdateFramework;

// Without a value the key is left out altogether, which gives the "missing" case a bundle that
// doesn't mention updates.
BundleInformation withUpdates(std::optional<JSONValue> value) {
    JSONObject values;
    if (value) {
        values.set("OrvellUpdates", *value);
    }
    return BundleInformation(values);
}

// The order of the members matters: the updater is built from the loop and the framework, so both
// must be declared before it, and it is destroyed before them.
struct Fixture {
    ManualLoop loop;
    FakeUpdateFramework framework;
    AppUpdater updater{loop, framework, withUpdates(JSONValue("YES"))};
    // Counts runs of the install action handed over in downloaded(), so a test can tell "not yet"
    // from "once" and "twice".
    int installs = 0;

    // Starts the updater and hands it a downloaded 2.3 (230).
    void downloaded() {
        updater.start();
        EXPECT_TRUE(
            framework.delegate->willInstallUpdateOnQuit({"2.3", "230"}, [this] { ++installs; }));
    }
};

// The comparison is exact: neither "yes" nor a JSON true is enough. start() is called in the
// disabled cases as well and must then make no controller.
TEST(AppUpdaterTest, OnlyTheTextYESSwitchesUpdatingOn) {
    struct Case {
        const char* name;
        std::optional<JSONValue> value;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"YES", JSONValue("YES"), true},          {"yes", JSONValue("yes"), false},
        {"Boolean true", JSONValue(true), false}, {"NO", JSONValue("NO"), false},
        {"missing", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualLoop loop;
        FakeUpdateFramework framework;
        AppUpdater updater(loop, framework, withUpdates(c.value));
        EXPECT_EQ(updater.isEnabled(), c.enabled);
        updater.start();
        EXPECT_EQ(framework.controllersMade, c.enabled ? 1 : 0);
        // False even when updating is on, because the framework hasn't yet said that a check is
        // possible.
        EXPECT_FALSE(updater.canCheckForUpdates());
        EXPECT_EQ(updater.readyVersion(), std::nullopt);
    }
}

TEST(AppUpdaterTest, StartingTwiceMakesOneControllerAndTheCanCheckFlagFollows) {
    Fixture f;
    f.updater.start();
    f.updater.start();
    EXPECT_EQ(f.framework.controllersMade, 1);
    EXPECT_EQ(f.framework.controller->starts, 1);

    std::vector<bool> seen;
    Observation watch = f.updater.observeCanCheckForUpdates([&](bool v) { seen.push_back(v); });
    f.framework.setCanCheck(true);
    EXPECT_FALSE(f.updater.canCheckForUpdates()) << "written on the loop, not where it changed";
    f.loop.runUntilIdle();
    EXPECT_TRUE(f.updater.canCheckForUpdates());
    // The flag is already true, so this repeat must not reach the observer. Three changes in all
    // leave two notices, true and then false.
    f.framework.setCanCheck(true);
    f.framework.setCanCheck(false);
    f.loop.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));

    f.updater.checkForUpdates();
    EXPECT_EQ(f.framework.controller->checks, 1);
}

TEST(AppUpdaterTest, AFailedStartIsLoggedOnceAndNotRetried) {
    ScopedLogCapture capture;
    Fixture f;
    f.framework.startError = "No update framework is installed on this computer";
    f.updater.start();
    // The second call must neither try again nor log again, although the first attempt failed.
    f.updater.start();
    EXPECT_EQ(f.framework.controller->starts, 1);
    ASSERT_EQ(capture.sink().entries().size(), 1u);
    const LogEntry entry = capture.sink().entries().front();
    EXPECT_EQ(entry.category, "updates");
    EXPECT_EQ(entry.level, LogLevel::error);
    EXPECT_EQ(entry.message,
              "The update framework didn't start: No update framework is installed on this "
              "computer");
}

// Uses NoUpdateFramework in place of the fake, so the reason in the log line comes from that class
// and not from the test.
TEST(AppUpdaterTest, ThisComputerHasNoUpdateFramework) {
    ScopedLogCapture capture;
    ManualLoop loop;
    NoUpdateFramework none;
    AppUpdater updater(loop, none, withUpdates(JSONValue("YES")));
    updater.start();
    loop.runUntilIdle();
    EXPECT_FALSE(updater.canCheckForUpdates());
    EXPECT_TRUE(capture.contains(
        "The update framework didn't start: No update framework is installed on this computer"));
}

TEST(AppUpdaterTest, AWaitingUpdateInstallsAtTheFirstQuietTick) {
    {
        SCOPED_TRACE("default quiet test");
        ScopedLogCapture capture;
        Fixture f;
        f.downloaded();
        EXPECT_EQ(f.updater.readyVersion(), std::optional<std::string>("2.3 (230)"));
        // One millisecond short of the first tick, which shows that a quiet application still
        // waits the full 30 seconds.
        f.loop.advance(30s - 1ms);
        EXPECT_EQ(f.installs, 0);
        f.loop.advance(1ms);
        EXPECT_EQ(f.installs, 1);
        EXPECT_EQ(capture.messages(),
                  (std::vector<std::string>{"Downloaded 2.3 (230); installing when quiet",
                                            "Installing 2.3 (230)"}));
        // After the action ran nothing more happens.
        f.loop.advance(5min);
        // The install action is spent after one run, so a later request finds nothing to do, and
        // no timer stays behind on the loop.
        f.updater.installReadyUpdate();
        EXPECT_EQ(f.installs, 1);
        EXPECT_EQ(f.loop.pendingCount(), 0u);
    }
    {
        SCOPED_TRACE("a busy application");
        Fixture f;
        bool quiet = false;
        f.updater.isQuiet = [&] { return quiet; };
        f.downloaded();
        // The ticks at 30, 60 and 90 seconds find the application busy and leave the update
        // waiting.
        f.loop.advance(95s);
        EXPECT_EQ(f.installs, 0);
        quiet = true;
        // Turning quiet at 95 seconds installs nothing by itself; the next tick is at 120, which
        // is 25 seconds away.
        f.loop.advance(25s - 1ms);
        EXPECT_EQ(f.installs, 0);
        f.loop.advance(1ms);
        EXPECT_EQ(f.installs, 1) << "the tick at 120 s";
    }
}

TEST(AppUpdaterTest, RestartToUpdateInstallsAtOnceWhateverTheQuietTestSays) {
    Fixture f;
    f.updater.isQuiet = [] { return false; };
    f.downloaded();
    f.updater.installReadyUpdate();
    EXPECT_EQ(f.installs, 1);
    f.updater.installReadyUpdate();
    // Long enough for two more ticks, which must not run the action a second time.
    f.loop.advance(1min);
    EXPECT_EQ(f.installs, 1);
}

TEST(AppUpdaterTest, ASecondUpdateReplacesTheFirstAndAnAbortKeepsItWaiting) {
    ScopedLogCapture capture;
    Fixture f;
    f.downloaded();
    // The first timer has 10 seconds left here. Had the second update kept it, the install would
    // come well before the check further down.
    f.loop.advance(20s);
    int secondInstalls = 0;
    EXPECT_TRUE(
        f.framework.delegate->willInstallUpdateOnQuit({"2.4", "240"}, [&] { ++secondInstalls; }));
    // An abort is logged but leaves the waiting update and its timer alone.
    f.framework.delegate->updateAborted("The download was interrupted.");
    EXPECT_TRUE(f.framework.delegate->supportsGentleScheduledUpdateReminders());
    EXPECT_EQ(f.updater.readyVersion(), std::optional<std::string>("2.4 (240)"));
    f.loop.advance(30s - 1ms);
    EXPECT_EQ(secondInstalls, 0) << "the timer started again with the second update";
    f.loop.advance(1ms);
    EXPECT_EQ(secondInstalls, 1);
    // The replaced update's action is dropped without being run.
    EXPECT_EQ(f.installs, 0);
    EXPECT_TRUE(capture.contains("Update stopped: The download was interrupted."));
}

TEST(AppUpdaterTest, WithoutAWaitingUpdateRestartToUpdateDoesNothing) {
    Fixture f;
    f.updater.start();
    f.loop.runUntilIdle();
    f.updater.installReadyUpdate();
    EXPECT_EQ(f.installs, 0);
    EXPECT_EQ(f.loop.pendingCount(), 0u);
}

}  // namespace
}  // namespace orvell::app
