/*
 * Checks how the application's information is read from a JSON file and how the copy returned by
 * main() can be swapped for a while. Unreadable input gives empty information and not an error.
 * One test reads the file that the build itself wrote, so it depends on the build's output as well
 * as on the code.
 */
#include "app/model/BundleInformation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/support/TemporaryFolder.hpp"

namespace orvell::app {
namespace {

using testing::TemporaryFolder;

TEST(BundleInformationTest, ReadsTheFileOrNothing) {
    TemporaryFolder temp;
    // Only a complete JSON object counts. A top-level array, text that breaks off and an empty
    // file each give no values.
    const std::pair<const char*, JSONObject> cases[] = {
        {R"({"CFBundleShortVersionString": "2.3", "CFBundleVersion": "230", "OrvellUpdates": true})",
         JSONObject{
             {"CFBundleShortVersionString", "2.3"},
             {"CFBundleVersion", "230"},
             {"OrvellUpdates", true},
         }},
        {"{}", JSONObject{}},
        {"[\"CFBundleVersion\"]", JSONObject{}},
        {"{\"CFBundleVersion\": ", JSONObject{}},
        {"", JSONObject{}},
    };
    for (const auto& [text, expected] : cases) {
        const auto file = temp / "Info.json";
        // Truncating removes the previous case's text. The stream is a temporary that closes at
        // the end of this statement, so the text is written out before load() reads it.
        std::ofstream(file, std::ios::trunc) << text;
        EXPECT_EQ(BundleInformation::load(file).values(), expected) << text;
    }
    EXPECT_EQ(BundleInformation::load(temp / "missing.json"), BundleInformation());
    EXPECT_EQ(BundleInformation::load(temp.path()), BundleInformation()) << "a folder";
}

// A number is not turned into text: a short version of 2 reads as missing through shortVersion(),
// while value() still returns the 2 itself.
TEST(BundleInformationTest, TextsReadOnlyAsTexts) {
    const BundleInformation information(JSONObject{
        {"CFBundleIdentifier", "com.quillon.Orvell.Mac"},
        {"CFBundleShortVersionString", 2},
        {"OrvellUpdates", "YES"},
    });
    EXPECT_EQ(information.bundleIdentifier(), "com.quillon.Orvell.Mac");
    EXPECT_EQ(information.shortVersion(), std::nullopt);
    EXPECT_EQ(information.value("CFBundleShortVersionString"), JSONValue(2));
    EXPECT_EQ(information.buildVersion(), std::nullopt);
    EXPECT_EQ(information.string("OrvellUpdates"), "YES");
}

// The build writes the application's information beside the programs, this test program
// included.
TEST(BundleInformationTest, TheBuildWritesTheApplicationsInformationBesideThePrograms) {
    const auto location = BundleInformation::standardLocation();
    EXPECT_EQ(location.filename(), "OrvellMac.Info.json");
    const BundleInformation information = BundleInformation::load(location);
    EXPECT_EQ(information.bundleIdentifier(), "com.quillon.Orvell.Mac");
    EXPECT_EQ(information.string("CFBundleDisplayName"), "Orvell");
    EXPECT_EQ(information.string("CFBundleExecutable"), "OrvellMac");
    // regex_match needs the whole text to fit, so "2.3" or "2.3.0-beta" would fail. A missing
    // version becomes an empty text below and fails too.
    const std::regex version(R"(\d+\.\d+\.\d+)");
    EXPECT_TRUE(std::regex_match(information.shortVersion().value_or(""), version));
    EXPECT_TRUE(information.buildVersion().has_value());
    EXPECT_TRUE(information.string("OrvellUpdates").has_value());
}

// Replacements nest: the end of the inner scope brings back the outer one, and only the end of the
// outer scope brings back the information from the file.
TEST(BundleInformationTest, MainCanBeReplacedForAScope) {
    const BundleInformation fromFile = BundleInformation::main();
    {
        ScopedMainBundleInformation outer{BundleInformation(JSONObject{{"CFBundleVersion", "1"}})};
        {
            ScopedMainBundleInformation inner{BundleInformation()};
            EXPECT_EQ(BundleInformation::main(), BundleInformation());
        }
        EXPECT_EQ(BundleInformation::main().buildVersion(), "1");
    }
    EXPECT_EQ(BundleInformation::main(), fromFile);
    EXPECT_EQ(fromFile, BundleInformation::load(BundleInformation::standardLocation()));
}

}  // namespace
}  // namespace orvell::app
