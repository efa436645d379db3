/*
 * Checks the text form of a browser tab's id, which joins the word "tab", the browser and a number
 * with underscores. Writing gives one plain form, while parsing also takes some looser ones, such
 * as repeated underscores or leading zeros, and returns nothing for the rest. The tests go from
 * writing to parsing and back again, and end with equality and hashing, which must agree for ids
 * to work as keys in a set.
 */
#include "kit/schemas/BrowserTabID.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

namespace orvell {
namespace {

// The largest number an id can hold, 9223372036854775807. It marks the exact edge between accepted
// and refused text in the tables below.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(BrowserTabIDTest, TextForm) {
    EXPECT_EQ((BrowserTabID{BrowserKind::safari, 12}).string(), "tab_safari_12");
    EXPECT_EQ((BrowserTabID{BrowserKind::chrome, 0}).string(), "tab_chrome_0");
    EXPECT_EQ((BrowserTabID{BrowserKind::chrome, kMax}).string(), "tab_chrome_9223372036854775807");
    // A negative number keeps its sign and does not read back.
    const BrowserTabID negative{BrowserKind::chrome, -3};
    EXPECT_EQ(negative.string(), "tab_chrome_-3");
    EXPECT_EQ(BrowserTabID::parse(negative.string()), std::nullopt);
    // The smallest value cannot be negated in 64 bits, so writing it by flipping the sign and
    // adding a minus would overflow.
    EXPECT_EQ(
        (BrowserTabID{BrowserKind::safari, std::numeric_limits<std::int64_t>::min()}).string(),
        "tab_safari_-9223372036854775808");
}

TEST(BrowserTabIDTest, Parsing) {
    struct Row {
        std::string_view text;
        std::optional<BrowserTabID> id;
    };
    const auto safari = [](std::int64_t n) { return BrowserTabID{BrowserKind::safari, n}; };
    const auto chrome = [](std::int64_t n) { return BrowserTabID{BrowserKind::chrome, n}; };
    // The accepted rows show that empty pieces between underscores are dropped:
    // "__tab___chrome___7__" leaves tab, chrome and 7. Exactly three pieces must remain. The
    // number may have one sign and leading zeros, and "-0" passes because its value is not
    // negative. 18446744073709551616 is 2^64, which would wrap around to 0 if overflow went
    // unnoticed. The last row has an explicit length of 13 to include the zero byte after the 12
    // visible characters.
    const Row rows[] = {
        // The written form and the looser forms that read too.
        {"tab_safari_12", safari(12)},
        {"tab_chrome_0", chrome(0)},
        {"tab__chrome__7", chrome(7)},
        {"_tab_chrome_7_", chrome(7)},
        {"__tab___chrome___7__", chrome(7)},
        {"tab_chrome_007", chrome(7)},
        {"tab_chrome_+7", chrome(7)},
        {"tab_safari_-0", safari(0)},
        {"tab_safari_+0", safari(0)},
        // The 64-bit bound, with and without sign and leading zeros.
        {"tab_safari_9223372036854775807", safari(kMax)},
        {"tab_safari_+0009223372036854775807", safari(kMax)},
        {"tab_safari_9223372036854775808", std::nullopt},
        {"tab_safari_18446744073709551616", std::nullopt},
        {"tab_safari_99999999999999999999999999", std::nullopt},
        {"tab_safari_-9223372036854775808", std::nullopt},
        // Negative numbers.
        {"tab_safari_-1", std::nullopt},
        {"tab_chrome_-3", std::nullopt},
        // Names are matched exactly, in lower case.
        {"tab_Safari_3", std::nullopt},
        {"tab_SAFARI_3", std::nullopt},
        {"TAB_safari_3", std::nullopt},
        {"Tab_chrome_3", std::nullopt},
        {"tab_firefox_3", std::nullopt},
        {"tab_safari _3", std::nullopt},
        // Piece count.
        {"tab_safari", std::nullopt},
        {"tab_safari_", std::nullopt},
        {"tab_safari_3_4", std::nullopt},
        {"x_tab_safari_3", std::nullopt},
        {"tab", std::nullopt},
        {"", std::nullopt},
        {"___", std::nullopt},
        // The number piece.
        {"tab_safari_3x", std::nullopt},
        {"tab_safari_x3", std::nullopt},
        {"tab_safari_ 3", std::nullopt},
        {"tab_safari_3 ", std::nullopt},
        {"tab_safari_+", std::nullopt},
        {"tab_safari_-", std::nullopt},
        {"tab_safari_++3", std::nullopt},
        {"tab_safari_+-3", std::nullopt},
        {"tab_safari_3.0", std::nullopt},
        {"tab_safari_1e3", std::nullopt},
        {"tab_safari_0x1F", std::nullopt},
        {"tab_safari_\xd9\xa3", std::nullopt},  // an Arabic-Indic digit
        {std::string_view("tab_safari_3\0", 13), std::nullopt},
    };
    for (const Row& row : rows) {
        // The result is kept as an optional, since the same loop covers refused rows and only an
        // accepted one can be written back.
        const auto id = BrowserTabID::parse(row.text);
        EXPECT_EQ(id, row.id) << row.text;
        if (id) {
            // Whatever reads writes back in the plain form, which reads to the same tab.
            EXPECT_EQ(BrowserTabID::parse(id->string()), id) << row.text;
        }
    }
    // Two spellings of one tab must not live on as two texts, so the looser form is gone once the
    // id has been written again.
    EXPECT_EQ(BrowserTabID::parse("tab__chrome__7")->string(), "tab_chrome_7");
}

// The three ids differ from one another in the browser or the number. Tab 7 of Safari and tab 7 of
// Chrome are different tabs.
TEST(BrowserTabIDTest, EqualityAndHashingUseBothFields) {
    const BrowserTabID a{BrowserKind::safari, 7};
    const BrowserTabID b{BrowserKind::chrome, 7};
    const BrowserTabID c{BrowserKind::safari, 8};
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    // The parsed id is Safari's tab 7 again, equal to the first one, so four insertions leave
    // three members. That works only if equal ids also have equal hashes.
    std::unordered_set<BrowserTabID> set{a, b, c, *BrowserTabID::parse("tab_safari_007")};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.contains(BrowserTabID{BrowserKind::chrome, 7}));
}

}  // namespace
}  // namespace orvell
