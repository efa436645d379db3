/*
 * Runs tables of sample texts through the static checks of SensitiveMessageDetector and
 * LinkDetector, with near misses placed beside the hits to pin down each rule. Later tests give
 * both detectors very long and ill-formed input, which must still produce an answer. Running out
 * of work counts as a hit there, while broken bytes by themselves do not.
 */
#include <gtest/gtest.h>

#include <string>

#include "connectors/messages/LinkDetector.hpp"
#include "connectors/messages/SensitiveMessageDetector.hpp"

namespace orvell::messages {
namespace {

// Adds whole pieces until the size reaches bytes, so the result can run over: "a1-" with 200'000
// gives 200'001. The piece must not be empty, or the loop would never end.
std::string repeated(std::string_view piece, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
        out += piece;
    }
    return out;
}

TEST(SensitiveMessageDetectorTest, BusinessSenders) {
    struct Case {
        const char* handle;
        bool business;
    };
    // Bare digits count when there are three to six of them, so "12" and "1234567" fail on either
    // side; a leading plus or a space between digits fails too. A handle made of letters counts
    // unless it holds an "@".
    const Case cases[] = {
        {"12345", true},
        {"123", true},
        {"123456", true},
        {"12", false},
        {"1234567", false},
        {"5550102030", false},
        {"+12345", false},
        {"+15550102030", false},
        {"AMZN", true},
        {"Bank-Alerts", true},
        {"someone@example.com", false},
        {"a@b", false},
        {"", false},
        {"１２３４", true},  // full-width digits are numeric
        {"Ünïcode", true},
        {"٣٤٥٦", true},  // Arabic-Indic digits
        {"12 34", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SensitiveMessageDetector::isBusinessSender(c.handle), c.business) << c.handle;
    }
}

TEST(SensitiveMessageDetectorTest, Texts) {
    struct Case {
        std::optional<std::string_view> text;
        std::optional<std::string_view> sender;
        bool sensitive;
    };
    // The sender can be enough: 54321 makes even a missing text sensitive, while a phone number
    // leaves the decision to the text. Numbers and amounts need a companion word, so "$5" hits
    // with "card" but not with "lunch". A bound code needs at least four characters after the "#",
    // which is why "#ABCD" hits and "#abc" does not.
    const Case cases[] = {
        // Business senders, whatever the text.
        {"See you at noon", "54321", true},
        {std::nullopt, "54321", true},
        {"See you at noon", "5550102030", false},
        {"See you at noon", "+15550102030", false},
        {"See you at noon", "ACME", true},
        // Nothing to look at.
        {std::nullopt, std::nullopt, false},
        {"", "+15550102030", false},
        // Phrases, in any case.
        {"Here is YOUR CODE for the door", std::nullopt, true},
        {"Code: blue", std::nullopt, true},
        {"Please DON'T SHARE this", std::nullopt, true},
        {"We spotted Unusual Activity", std::nullopt, true},
        {"Your venmo code arrived", std::nullopt, true},
        {"don’t share (typographic apostrophe is not in the list)", std::nullopt, false},
        // Code numbers with code words.
        {"Use 123-456 to log in", std::nullopt, true},
        {"12 34 is the number", std::nullopt, false},
        {"G-123456 verify", std::nullopt, true},
        {"ABC-1234 is your token", std::nullopt, true},
        {"ABCD-1234 is your token", std::nullopt, true},  // the digits alone still match
        {"abc1234 token", std::nullopt, false},           // glued to letters
        {"1234abc token", std::nullopt, false},
        {"Flight 9876543210 key", std::nullopt, false},  // glued to more digits
        {"Room 123 key", std::nullopt, false},           // three digits only
        {"1234 5678 password", std::nullopt, true},
        {"Meet at 1530 by the gate", std::nullopt, false},  // no code word
        // Bound codes.
        {"@example.com #a1b2c3", std::nullopt, true},
        {"@ex.co\t#ABCD", std::nullopt, true},
        {"@example.com #abc", std::nullopt, false},
        // Money.
        {"$5 on your card", std::nullopt, true},
        {"€ 20 card", std::nullopt, true},
        {"₹100 charged to card", std::nullopt, true},
        {"100 usd please", std::nullopt, false},
        {"100 USD to the bank", std::nullopt, true},
        {"$5 for lunch", std::nullopt, false},
        // Ordinary talk.
        {"Dinner at 8?", std::nullopt, false},
        {"Crème brûlée 🍮", std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Text and sender are tested before printing, since dereferencing an empty optional is
        // undefined behaviour.
        EXPECT_EQ(SensitiveMessageDetector::isSensitive(c.text, c.sender), c.sensitive)
            << (c.text ? *c.text : "(no text)") << " from " << (c.sender ? *c.sender : "-");
    }
}

TEST(LinkDetectorTest, Texts) {
    struct Case {
        std::string_view text;
        bool link;
    };
    // A domain is judged by its shape, so "file.txt" and "sentence.Next" count as links. The first
    // and last labels need two characters: "ab.cd" passes, "x.com" and "sub.x" fail. An ordinary
    // scheme needs something right after "://", while the http marker is enough even at the end of
    // the text.
    const Case cases[] = {
        // Found by the link finder.
        {"see ftp://files.example/x", true},
        {"open myapp://settings", true},
        {"mailto:someone", true},
        {"MAILTO:Someone", true},
        {"write to someone@example.com", true},
        {"write to Someone@Example.CO.uk.", true},
        {"://nothing before", false},
        {"1x://digits first is still a scheme after them", true},
        {"ends with a scheme http://", true},  // the marker rule
        {"abc:// spaced", false},
        {"a@b", false},
        {"at @example.com", false},  // no name before the "@"
        {"price@5.99", false},
        // Markers, in any case.
        {"HTTP://EXAMPLE", true},
        {"Https://x", true},
        {"WWW.", true},
        // Domains.
        {"visit example.com today", true},
        {"example.com/path?q=1", true},
        {"EXAMPLE.COM", true},
        {"ab.cd", true},
        {"a.b", false},
        {"x.com", false},  // first label of one character
        {"sub.x", false},  // last label of one character
        {"end of sentence.Next", true},
        {"version 1.2.3", false},
        {"file.txt", true},
        {"e.g. this", false},
        {"no links here", false},
        {"", false},
        {"naïve.café", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LinkDetector::containsLink(c.text), c.link) << c.text;
    }
}

// Texts built to make the patterns backtrack stop early and count as hits, whatever the machine.
TEST(TextDetectorTest, CraftedLongTextsExhaustTheWorkLimitAndCountAsHits) {
    // This text holds only digits and hyphens, so a true answer can't come from a link or a
    // phrase. A detector that gave up by answering false would fail here.
    const std::string crafted = repeated("1-", 200'000);
    EXPECT_TRUE(LinkDetector::containsLink(crafted));
    EXPECT_TRUE(SensitiveMessageDetector::isSensitive(crafted, std::nullopt));

    for (const std::string_view piece : {"a-", "a.", "a1-"}) {
        EXPECT_TRUE(LinkDetector::containsLink(repeated(piece, 200'000))) << piece;
    }
    // Long ordinary texts stay within the limit and keep their answers.
    const std::string prose = repeated("the quick brown fox jumps over the lazy dog. ", 40'000);
    // A limit set too low would turn these into hits. In "dog. the" the space after the dot keeps
    // the two words from forming a domain.
    EXPECT_FALSE(LinkDetector::containsLink(prose));
    EXPECT_FALSE(SensitiveMessageDetector::isSensitive(prose, std::nullopt));
}

TEST(TextDetectorTest, IllFormedUtf8IsReadNotRefused) {
    // The bytes 0xff and 0xfe never occur in UTF-8, and 0xc3 opens a two-byte sequence that is
    // left unfinished here.
    const std::string bad = "\xff\xfe code: \xc3";
    EXPECT_TRUE(SensitiveMessageDetector::isSensitive(bad, std::nullopt));
    // Without a phrase between them the broken bytes are no hit, so bad encoding doesn't decide
    // the answer.
    EXPECT_FALSE(SensitiveMessageDetector::isSensitive(std::string("\xff\xfe\xc3"), std::nullopt));
    EXPECT_TRUE(LinkDetector::containsLink("\xff example.com \xc3"));
    EXPECT_FALSE(SensitiveMessageDetector::isBusinessSender("\xff\xfe"));
}

}  // namespace
}  // namespace orvell::messages
