/*
 * Checks that a changed build number restarts the enabled launch agents and is remembered for the
 * next launch. Each case gets its own settings file, loop and fake login items, then runs
 * checkBuild as a task and compares the restarts, the stored build and the log.
 */
#include "app/model/BuildCheck.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/files/UserDefaults.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeLoginItems.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;

TEST(BuildCheckTest, RestartsTheEnabledAgentsWhenTheBuildChanged) {
    struct Case {
        std::string name;
        std::optional<std::string> stored;  // "OrvellLastLaunchedBuild" before
        std::optional<std::string> build;   // "CFBundleVersion" of the bundle
        std::optional<std::string> storedAfter;
        std::vector<std::string> restarted;
        std::optional<std::string> logged;
    };
    const auto& all = ConnectorDescriptor::all();
    // Messages and Files run; Notes waits for approval; the others are not registered.
    const std::vector<std::string> enabled{"restart " + all[0].launchAgentPlistName,
                                           "restart " + all[4].launchAgentPlistName};
    // A missing stored build counts as a change and is logged as "none". A bundle without a build
    // restarts nothing and also clears the stored "7", so the next launch that has a build is
    // treated as a first one.
    const std::vector<Case> cases{
        {"first launch", std::nullopt, "7", "7", enabled,
         "Build 7 (was none): restarting the connectors"},
        {"same build", "7", "7", "7", {}, std::nullopt},
        {"new build", "7", "8", "8", enabled, "Build 8 (was 7): restarting the connectors"},
        {"no build in the bundle", "7", std::nullopt, std::nullopt, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryFolder folder;
        ManualLoop loop;
        UserDefaults defaults(folder / "defaults.json");
        if (c.stored) {
            defaults.set(std::string(kLastLaunchedBuildKey), JSONValue(*c.stored));
        }
        const BundleInformation bundle(
            c.build ? JSONObject{{"CFBundleVersion", JSONValue(*c.build)}} : JSONObject{});
        testing::FakeLoginItems loginItems;
        std::vector<HelperRegistration> agents;
        for (const ConnectorDescriptor& descriptor : all) {
            agents.emplace_back(descriptor, loginItems);
        }
        loginItems.statuses[all[0].launchAgentPlistName] = LoginItemStatus::enabled;
        loginItems.statuses[all[4].launchAgentPlistName] = LoginItemStatus::enabled;
        loginItems.statuses[all[2].launchAgentPlistName] = LoginItemStatus::requiresApproval;
        // Both restarts are still expected after the first is refused, and the new build is stored
        // all the same.
        loginItems.restartError = "refused";  // a failure stops nothing

        ScopedLogCapture log;
        spawn(loop, checkBuild(bundle, defaults, agents));
        // The task runs only while the loop is driven, so the results can't be read before this.
        loop.advance(1s);
        EXPECT_EQ(loginItems.calls, c.restarted);
        const std::optional<JSONValue> after = defaults.value(kLastLaunchedBuildKey);
        EXPECT_EQ(after ? after->stringValue() : std::nullopt, c.storedAfter);
        // Compares the whole log, so the refused restarts must add no line of their own.
        EXPECT_EQ(log.messages(),
                  c.logged ? std::vector<std::string>{*c.logged} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace orvell::app
