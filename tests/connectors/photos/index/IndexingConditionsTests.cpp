/*
 * Tests when background indexing may run on Linux, judged by power profile, temperature, mains
 * power and idle time. A temporary folder stands in for sysfs and a lambda for the idle source, so
 * a case is just a map of files plus an idle state. Small named trees are merged into whole
 * machines, with later parts replacing files of earlier ones. The last test calls the real logind
 * source instead.
 */
#include "connectors/photos/index/IndexingConditions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tests/support/TemporaryFolder.hpp"

namespace orvell::photos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sysfs tree: file paths under the root and their contents. A content of "<dir>" makes a folder
// where a file is expected, which cannot be read as one.
using Tree = std::map<std::string, std::string>;

// Three situations can be set up: a file with content, a path that exists but cannot be read as a
// file, and, by leaving the entry out, a missing file. The conditions treat the last two
// differently, so they must stay distinct.
void write(const fs::path& root, const Tree& tree) {
    for (const auto& [path, content] : tree) {
        const fs::path file = root / path;
        fs::create_directories(file.parent_path());
        if (content == "<dir>") {
            fs::create_directories(file);
        } else {
            // The newline imitates sysfs, whose values usually end in one, so the reader has to
            // cope with it. The temporary stream closes at the end of the statement, which puts
            // the content on disk before the conditions look.
            std::ofstream(file) << content << "\n";
        }
    }
}

// Merging `kCoolZone` with a tree that holds just `temp` = "90000" keeps all the trip points and
// replaces the 45000, which gives a zone exactly at its passive trip.
Tree merged(std::initializer_list<Tree> parts) {
    Tree tree;
    for (const Tree& part : parts) {
        for (const auto& [path, content] : part) {
            tree[path] = content;  // later parts win
        }
    }
    return tree;
}

const Tree kLaptopBattery{{"class/power_supply/BAT0/type", "Battery"},
                          {"class/power_supply/BAT0/scope", "System"}};
// The scope "Device" marks a battery that powers a peripheral. Such a battery must not make a
// desktop count as a laptop running on battery.
const Tree kMouseBattery{{"class/power_supply/hid-mouse/type", "Battery"},
                         {"class/power_supply/hid-mouse/scope", "Device"}};
const Tree kMainsOnline{{"class/power_supply/AC/type", "Mains"},
                        {"class/power_supply/AC/online", "1"}};
const Tree kMainsOffline{{"class/power_supply/AC/type", "Mains"},
                         {"class/power_supply/AC/online", "0"}};
const Tree kUsbOnline{{"class/power_supply/usb/type", "USB"},
                      {"class/power_supply/usb/online", "1"}};
// Values are in thousandths of a degree. At 45 degrees the zone is already past its active trip of
// 40, yet must count as comfortable, because that kind of trip does not refuse work. The passive
// trip at 90 is the first that does.
const Tree kCoolZone{{"class/thermal/thermal_zone0/temp", "45000"},
                     {"class/thermal/thermal_zone0/trip_point_0_type", "active"},
                     {"class/thermal/thermal_zone0/trip_point_0_temp", "40000"},
                     {"class/thermal/thermal_zone0/trip_point_1_type", "passive"},
                     {"class/thermal/thermal_zone0/trip_point_1_temp", "90000"},
                     {"class/thermal/thermal_zone0/trip_point_2_type", "critical"},
                     {"class/thermal/thermal_zone0/trip_point_2_temp", "105000"}};

IdleState idleFor(std::chrono::milliseconds duration) {
    return IdleState{IdleState::Kind::idle, duration};
}

TEST(LinuxIndexingConditionsTest, EachSourceCanRefuseAloneAndMissingSourcesAreComfortable) {
    struct Case {
        const char* name;
        Tree tree;
        IdleState idle;
        bool mayWork;
    };
    // One second over the required minute, so in the cases that use it a refusal has to come from
    // another source.
    const IdleState idle = idleFor(61s);
    // A missing source permits work, but one that exists and cannot be read refuses it; likewise
    // no session permits while an unanswered question refuses. The added hot trip of 44000 refuses
    // at 45000 although the passive trip is far off. Without trip points the limit is 85000, so
    // 84900 still passes.
    const Case cases[] = {
        {"a desktop without battery, profile or thermal zones", {}, idle, true},
        {"no display session", {}, IdleState{IdleState::Kind::noSession, {}}, true},
        {"a laptop on mains", merged({kLaptopBattery, kMainsOnline, kCoolZone}), idle, true},
        {"a laptop on USB power", merged({kLaptopBattery, kUsbOnline}), idle, true},
        {"a desktop with a mouse battery", kMouseBattery, idle, true},
        {"balanced profile", {{"firmware/acpi/platform_profile", "balanced"}}, idle, true},
        // Each refusing on its own:
        {"low-power profile", {{"firmware/acpi/platform_profile", "low-power"}}, idle, false},
        {"unreadable profile", {{"firmware/acpi/platform_profile", "<dir>"}}, idle, false},
        {"at the passive trip",
         merged({kCoolZone, {{"class/thermal/thermal_zone0/temp", "90000"}}}), idle, false},
        {"a hot trip below the passive one",
         merged({kCoolZone,
                 {{"class/thermal/thermal_zone0/trip_point_3_type", "hot"},
                  {"class/thermal/thermal_zone0/trip_point_3_temp", "44000"}}}),
         idle, false},
        {"85 degrees without trip points",
         {{"class/thermal/thermal_zone1/temp", "85000"}},
         idle,
         false},
        {"84.9 degrees without trip points",
         {{"class/thermal/thermal_zone1/temp", "84900"}},
         idle,
         true},
        {"unreadable temperature", {{"class/thermal/thermal_zone0/temp", "<dir>"}}, idle, false},
        {"a laptop on battery", merged({kLaptopBattery, kMainsOffline}), idle, false},
        {"a laptop with no mains supply at all", kLaptopBattery, idle, false},
        {"unreadable mains online",
         merged({kLaptopBattery,
                 {{"class/power_supply/AC/type", "Mains"},
                  {"class/power_supply/AC/online", "<dir>"}}}),
         idle, false},
        {"input 59 seconds ago", {}, idleFor(59s), false},
        {"idle exactly a minute", {}, idleFor(60s), true},
        {"not idle", {}, IdleState{IdleState::Kind::active, {}}, false},
        {"logind did not answer", {}, IdleState{IdleState::Kind::unreadable, {}}, false},
    };
    for (const Case& test : cases) {
        // A new folder for each case keeps the files of one machine from showing up in the next.
        orvell::testing::TemporaryFolder root;
        write(root.path(), test.tree);
        LinuxIndexingConditions conditions(root.path(), [&] { return test.idle; });
        EXPECT_EQ(conditions.mayWork(), test.mayWork) << test.name;
    }
}

TEST(LinuxIndexingConditionsTest, TestsInOrderAndStopsAtTheFirstRefusal) {
    orvell::testing::TemporaryFolder root;
    // Two sources refuse here, the profile and the battery without mains, while temperature and
    // idle time would allow work.
    write(root.path(), merged({{{"firmware/acpi/platform_profile", "low-power"}}, kLaptopBattery}));
    int asked = 0;
    LinuxIndexingConditions conditions(root.path(), [&] {
        ++asked;
        return idleFor(120s);
    });
    EXPECT_FALSE(conditions.mayWork());
    // The idle source was never called, so the refusal came before the idle question was reached.
    EXPECT_EQ(asked, 0);
    // Asked one by one, the conditions answer for themselves, whatever the others say. With no
    // thermal zone in the tree the temperature counts as comfortable, and 120 seconds are more
    // than the minute needed.
    EXPECT_FALSE(conditions.lowPowerModeOff());
    EXPECT_TRUE(conditions.thermalStateComfortable());
    EXPECT_FALSE(conditions.onMainsPower());
    EXPECT_TRUE(conditions.idleLongEnough());
}

}  // namespace
}  // namespace orvell::photos

namespace orvell::photos {
namespace {

TEST(LinuxIndexingConditionsTest, AsksLogindWithoutFailingWhereThereIsNone) {
    // Whatever this machine has (no system bus, no session, a session), the answer comes back.
    const IdleState state = logindIdleSource()();
    // The state depends on the machine, so the test checks just that a duration came back and is
    // not negative.
    EXPECT_GE(state.idleFor.count(), 0);
}

}  // namespace
}  // namespace orvell::photos
