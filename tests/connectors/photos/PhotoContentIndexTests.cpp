/*
 * Pins how a photo search query is cut into words, how those words are matched against a photo's
 * labels and text, and how the index of that content is kept on disk. Matching is tried both on a
 * single content value and through an index holding it, so the two paths cannot drift apart. The
 * file tests cover when a save writes, with which permissions, and what a damaged file loads as.
 */
#include "connectors/photos/PhotoContentIndex.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/TemporaryFolder.hpp"

namespace orvell::photos {
namespace {

using orvell::testing::permissionsOf;
using orvell::testing::readFile;
using orvell::testing::TemporaryFolder;

TEST(PhotoContentIndexTest, SplitsQueriesIntoLowerCaseWords) {
    EXPECT_EQ(photoQueryWords("Red-car 2024!"), (std::vector<std::string>{"red", "car", "2024"}));
    EXPECT_TRUE(photoQueryWords("  !?-- ").empty());
    EXPECT_TRUE(photoQueryWords("").empty());
    // "é" written as e and a combining accent stays one letter and comes out composed.
    EXPECT_EQ(photoQueryWords("CAFE\xCC\x81"), std::vector<std::string>{"caf\xC3\xA9"});
}

// Each query word must be found, but the words may be found in different places, one in a label
// and another in the text. In labels a word has to begin a part, so "car" finds "carousel" but not
// "racecar", and an underscore separates parts as a space does. In the text it may sit anywhere,
// as "car" does in "scar". A query without words matches nothing rather than everything.
TEST(PhotoContentIndexTest, MatchesEveryWordInALabelPartOrTheText) {
    struct Case {
        std::string query;
        PhotoContent content;
        bool matches;
    };
    const Case cases[] = {
        {"Dog BEACH", {{"dog", "beach"}, "", 0}, true},
        {"Dog BEACH", {{"dog"}, "Beach party", 0}, true},
        {"Dog BEACH", {{"dog"}, "", 0}, false},
        {"car", {{"sports car"}, "", 0}, true},
        {"car", {{"carousel"}, "", 0}, true},
        {"car", {{}, "My scar", 0}, true},
        {"car", {{"racecar"}, "", 0}, false},
        {"sky", {{"blue_sky"}, "", 0}, true},
        {"ark", {{"parking"}, "", 0}, false},
        {"ark", {{}, "Parking", 0}, true},
        {"!!", {{"dog"}, "dog", 0}, false},
        {"dog", {{}, "", 0}, false},
        {"caf\xC3\xA9", {{}, "Le CAFE\xCC\x81 du coin", 0}, true},  // NFC query, NFD text
    };
    TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query + " / " + c.content.text);
        EXPECT_EQ(c.content.matches(c.query), c.matches);
        // Without a file path the index works purely in memory, which is all that matching needs.
        PhotoContentIndex index(std::nullopt);
        index.set(c.content, "A");
        EXPECT_EQ(index.matching(c.query).size(), c.matches ? 1u : 0u);
    }
}

TEST(PhotoContentIndexTest, SavesOnlyWhatChangedAndReadsItBack) {
    TemporaryFolder folder;
    const auto file = folder / "Orvell Photos" / "content-index.json";
    PhotoContentIndex index(file);
    EXPECT_EQ(index.count(), 0);
    index.save();
    // Saving an index that was never changed must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(file));

    index.set({{"dog"}, "one", 1}, "A");
    index.set({{"cat"}, "two", 0}, "A");  // replaces, still counts as a change
    index.set({{}, "", 0}, "B");
    index.save();
    EXPECT_EQ(permissionsOf(file), 0600u);
    EXPECT_EQ(permissionsOf(file.parent_path()), 0700u);
    // Removing the file makes a needless write visible: the next save would bring it back.
    std::filesystem::remove(file);
    index.save();  // nothing changed since: nothing written
    EXPECT_FALSE(std::filesystem::exists(file));

    // Dropping B counts as a change, so this save writes again. It writes the whole index, since A
    // is read back although it has not changed since the earlier save.
    index.keepOnly({"A"});
    index.save();
    PhotoContentIndex again(file);
    EXPECT_EQ(again.count(), 1);
    EXPECT_EQ(again.content("A"), (PhotoContent{{"cat"}, "two", 0}));
    EXPECT_TRUE(again.contains("A"));
    EXPECT_FALSE(again.contains("B"));
    EXPECT_EQ(again.matching("cat"), std::set<std::string>{"A"});
}

// Entry B lacks "faces", and that discards the sound entry A too: a file is taken whole or not at
// all, and a bad one gives an empty index instead of an exception.
TEST(PhotoContentIndexTest, AFileWithABadEntryLoadsEmpty) {
    TemporaryFolder folder;
    std::ofstream(folder / "index.json")
        << R"({"A":{"labels":["dog"],"text":"","faces":1},"B":{"labels":[],"text":""}})";
    EXPECT_EQ(PhotoContentIndex(folder / "index.json").count(), 0);
    std::ofstream(folder / "other.json") << "not json";
    EXPECT_EQ(PhotoContentIndex(folder / "other.json").count(), 0);
}

}  // namespace
}  // namespace orvell::photos
