/*
 * Tests the switch that keeps the machine awake: a power assertion is held exactly while the
 * switch is on and someone is signed in. Changes to either input lead to an update that creates or
 * releases the assertion, and a fake counts both. The switch is stored in the defaults and
 * survives signing out and a new launch, while the assertion does not outlast the sign-in.
 * Observers and the log are checked for hearing of a change once.
 */
#include "app/model/KeepAwake.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/files/UserDefaults.hpp"
#include "platform/logging/Logger.hpp"
#include "tests/support/FakePowerAssertions.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::app {
namespace {

using testing::FakePowerAssertions;
using testing::TemporaryFolder;

constexpr const char* kHolding = "Keeping this Mac awake while it's on power";
constexpr const char* kReleased = "No longer keeping this Mac awake";

// The defaults live in the folder, so the folder comes first. Tests create their KeepAwake after
// the fixture, so it is destroyed while the defaults and the fake still exist.
struct Fixture {
    TemporaryFolder folder;
    UserDefaults defaults{folder / "defaults.json"};
    FakePowerAssertions assertions;
};

// Assigning signedIn is only half of it; update() then compares the two conditions with what is
// held. Calling this with an unchanged value is therefore a plain update, which the retry case
// uses.
void signIn(KeepAwake& keepAwake, bool signedIn) {
    keepAwake.signedIn = signedIn;
    keepAwake.update();
}

TEST(KeepAwakeTest, HoldsTheAssertionExactlyWhileOnAndSignedIn) {
    struct Case {
        const char* name;
        std::function<void(KeepAwake&, FakePowerAssertions&)> steps;
        bool holding;
        // Counts attempts, refused ones included, so the retry case expects 2 although one
        // assertion is held.
        int creations;
        std::size_t releases;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"on while signed out, then signing in",
         [](KeepAwake& k, FakePowerAssertions&) {
             k.setOn(true);
             EXPECT_FALSE(k.isHolding());
             signIn(k, true);
         },
         true,
         1,
         0,
         {kHolding}},
        {"on twice while signed in",
         [](KeepAwake& k, FakePowerAssertions&) {
             signIn(k, true);
             k.setOn(true);
             k.setOn(true);
         },
         true,
         1,
         0,
         {kHolding}},
        {"signing out while holding",
         [](KeepAwake& k, FakePowerAssertions&) {
             signIn(k, true);
             k.setOn(true);
             signIn(k, false);
         },
         false,
         1,
         1,
         {kHolding, kReleased}},
        {"switching off while holding",
         [](KeepAwake& k, FakePowerAssertions&) {
             signIn(k, true);
             k.setOn(true);
             k.setOn(false);
         },
         false,
         1,
         1,
         {kHolding, kReleased}},
        {"a refused creation is tried again at the next update",
         [](KeepAwake& k, FakePowerAssertions& a) {
             // The refusal bites at setOn, when both conditions are first met. Nothing is held and
             // the identifier stays 0 until the refusal is lifted and the next update tries again.
             a.refusal = -2;
             signIn(k, true);
             k.setOn(true);
             EXPECT_FALSE(k.isHolding());
             EXPECT_EQ(k.assertionID(), 0u);
             a.refusal.reset();
             signIn(k, true);
         },
         true,
         2,
         0,
         {"The keep-awake assertion wasn't created: -2", kHolding}},
        {"off and signed out takes nothing",
         [](KeepAwake& k, FakePowerAssertions&) {
             signIn(k, false);
             k.setOn(false);
         },
         false,
         0,
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Started before KeepAwake is built, so a line logged by the constructor would also break
        // the exact comparison below.
        ScopedLogCapture capture;
        KeepAwake keepAwake(f.defaults, f.assertions);
        c.steps(keepAwake, f.assertions);
        EXPECT_EQ(keepAwake.isHolding(), c.holding);
        EXPECT_EQ(f.assertions.creations, c.creations);
        EXPECT_EQ(f.assertions.released.size(), c.releases);
        // An identifier of 0 means that nothing is held, so it has to agree with isHolding() at
        // every end state.
        EXPECT_EQ(keepAwake.assertionID() != 0, c.holding);
        // Looks at the fake's side: a second assertion taken by mistake would make this 2 even if
        // KeepAwake believed it held one.
        EXPECT_EQ(f.assertions.held.size(), c.holding ? 1u : 0u);
        EXPECT_EQ(capture.messages(), c.log);
        for (const LogEntry& entry : capture.sink().entries()) {
            EXPECT_EQ(entry.category, "power");
            EXPECT_EQ(entry.bundleIdentifier, "com.quillon.Orvell.Mac");
        }
    }
}

TEST(KeepAwakeTest, TheSwitchIsRememberedAndSigningOutKeepsIt) {
    Fixture f;
    {
        KeepAwake keepAwake(f.defaults, f.assertions);
        EXPECT_FALSE(keepAwake.isOn());
        signIn(keepAwake, true);
        keepAwake.setOn(true);
        signIn(keepAwake, false);
        // Signing out releases the assertion but must not touch the person's choice, or it would
        // be lost at the next sign-in.
        EXPECT_TRUE(keepAwake.isOn());
        EXPECT_EQ(f.defaults.boolean("OrvellKeepAwake"), true);
    }
    // The next launch with stored credentials holds it at the first update.
    UserDefaults reread(f.folder / "defaults.json");
    // Building it restores the switch from the file but takes no assertion; that waits for an
    // update with someone signed in.
    KeepAwake keepAwake(reread, f.assertions);
    EXPECT_TRUE(keepAwake.isOn());
    EXPECT_FALSE(keepAwake.isHolding());
    signIn(keepAwake, true);
    EXPECT_TRUE(keepAwake.isHolding());
    EXPECT_EQ(f.assertions.names.back(), "Orvell keeps this Mac awake so AI apps can reach it");
}

// Seven results are possible at most, but only three are heard: the switch goes to true once, and
// holding goes to true at the first sign-in and to false at sign-out. The repeated calls are
// silent, and so is subscribing, which doesn't report the current value.
TEST(KeepAwakeTest, ObserversHearOnlyChanges) {
    Fixture f;
    KeepAwake keepAwake(f.defaults, f.assertions);
    std::vector<bool> on;
    std::vector<bool> holding;
    Observation watchOn = keepAwake.observeIsOn([&](bool v) { on.push_back(v); });
    Observation watchHolding = keepAwake.observeIsHolding([&](bool v) { holding.push_back(v); });
    keepAwake.setOn(true);
    keepAwake.setOn(true);
    signIn(keepAwake, true);
    signIn(keepAwake, true);
    signIn(keepAwake, false);
    EXPECT_EQ(on, std::vector<bool>{true});
    EXPECT_EQ(holding, (std::vector<bool>{true, false}));
    // Writing an unchanged switch still stores it.
    f.defaults.remove("OrvellKeepAwake");
    // The switch is already on in memory, so observers have nothing to hear, but the value is
    // written again. Skipping the write for an unchanged value would leave the removed key
    // missing.
    keepAwake.setOn(true);
    EXPECT_EQ(f.defaults.boolean("OrvellKeepAwake"), true);
}

}  // namespace
}  // namespace orvell::app
