/*
 * Checks how message handles are reduced to comparison keys and how a fixed contact list uses
 * those keys to find names. Two spellings of a phone number or e-mail address belong together when
 * HandleKey gives them the same key, so the lookup tests rest on the table of notations. Searches
 * by name take a separate route and rank the names themselves.
 */
#include <gtest/gtest.h>

#include "connectors/messages/HandleKey.hpp"
#include "connectors/messages/StaticContactNames.hpp"

namespace orvell::messages {
namespace {

// A handle with "@" is lower-cased whole. Otherwise its numeric characters are collected and at
// most the last ten kept, and a handle with none is lower-cased instead. For "+49 30 123456789"
// the 13 digits 4930123456789 shrink to 0123456789. The count goes by characters, not bytes: the
// eleven Arabic digits lose just the first, though each takes two bytes in UTF-8.
TEST(HandleKeyTest, Notations) {
    struct Case {
        const char* handle;
        const char* key;
    };
    const Case cases[] = {
        {"+1 (555) 010-2030", "5550102030"},
        {"+15550102030", "5550102030"},
        {"555.010.2030", "5550102030"},
        {"555-010-2030", "5550102030"},
        {"5550102030", "5550102030"},
        {"+44 20 7946 0958", "2079460958"},  // a longer country code drops out
        {"+49 30 123456789", "0123456789"},
        {"12345", "12345"},
        {"Someone@Example.COM", "someone@example.com"},
        {" Mixed@Case ", " mixed@case "},            // nothing trimmed
        {"user1@example.com", "user1@example.com"},  // digits do not matter with "@"
        {"AMZN", "amzn"},
        {"Bank Alerts", "bank alerts"},
        {"", ""},
        {"ÉCOLE", "école"},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // the default mapping, whatever the locale
        {"٠١٢٣٤٥٦٧٨٩٠", "١٢٣٤٥٦٧٨٩٠"},            // digits of any script, kept as they are
        {"１２３", "１２３"},
        {"tel ½", "½"},  // other numeric characters count too
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HandleKey::key(c.handle), c.key) << c.handle;
    }
}

TEST(StaticContactNamesTest, HandlesThatKeyAlikeNameOnePerson) {
    const StaticContactNames names({
        {"+1 555 010 2030", "Ann Lee"},
        {"+44 20 7946 0958", "Bo Park"},
        {"5550102030", "Ann Lee"},
    });
    EXPECT_EQ(names.name("555-010-2030"), "Ann Lee");
    EXPECT_EQ(names.name("+15550102030"), "Ann Lee");
    // The national form has eleven digits, 02079460958; dropping the leading 0 leaves the same ten
    // as dropping 44 from the international form.
    EXPECT_EQ(names.name("020 7946 0958"), "Bo Park");
    EXPECT_EQ(names.name("+1 555 010 9999"), std::nullopt);
    EXPECT_EQ(names.all(), (std::vector<ContactMatch>{
                               {"Ann Lee", {"+1 555 010 2030", "5550102030"}},
                               {"Bo Park", {"+44 20 7946 0958"}},
                           }));
}

// Both phone entries have the key 5550102030, and the second one takes it. The losing handle is
// not forgotten: all() still lists it under Zed, although a lookup of that number answers Amy.
TEST(StaticContactNamesTest, TheLaterHandleInOrderWinsAKey) {
    const StaticContactNames names({
        {"+1 555 010 2030", "Zed"},
        {"5550102030", "Amy"},
        {"amy@example.com", "Amy"},
    });
    EXPECT_EQ(names.name("(555) 010-2030"), "Amy");
    EXPECT_EQ(names.name("AMY@example.com"), "Amy");
    EXPECT_EQ(names.all(), (std::vector<ContactMatch>{
                               {"Amy", {"5550102030", "amy@example.com"}},
                               {"Zed", {"+1 555 010 2030"}},
                           }));
}

// Only the matches that share the highest score are returned. "sam" is a whole word in two names
// and merely the start of "Samantha", so that name drops out, while "saman" finds it because
// nothing scores better. An empty query matches nobody rather than everybody.
TEST(StaticContactNamesTest, SearchesKeepTheBestScoresInListOrder) {
    const StaticContactNames names({
        {"1", "Sam Jones"},
        {"2", "Sam Smith"},
        {"3", "Samantha Park"},
        {"4", "Ann Lee"},
    });
    EXPECT_EQ(names.contacts("sam"),
              (std::vector<ContactMatch>{{"Sam Jones", {"1"}}, {"Sam Smith", {"2"}}}));
    EXPECT_EQ(names.contacts("sam smith"), (std::vector<ContactMatch>{{"Sam Smith", {"2"}}}));
    EXPECT_EQ(names.contacts("saman"), (std::vector<ContactMatch>{{"Samantha Park", {"3"}}}));
    EXPECT_TRUE(names.contacts("zoe").empty());
    EXPECT_TRUE(names.contacts("").empty());
}

TEST(NoContactNamesTest, KnowsNobody) {
    const NoContactNames names;
    // The calls go through the interface, the way a caller that is handed some resolver would make
    // them.
    const ContactNameResolving& resolving = names;
    EXPECT_EQ(resolving.name("+15550102030"), std::nullopt);
    EXPECT_TRUE(resolving.contacts("ann").empty());
}

}  // namespace
}  // namespace orvell::messages
