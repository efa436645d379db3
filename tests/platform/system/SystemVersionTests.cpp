/*
 * Feeds os-release texts to the parser and compares the whole result, name and three version
 * numbers, so that the fallbacks show: PRETTY_NAME before NAME before "Linux", and 0 for a number
 * that is absent or unreadable.
 */
#include "platform/system/SystemVersion.hpp"

#include <gtest/gtest.h>

namespace orvell {
namespace {

TEST(SystemVersionTest, ReadsNameAndVersionFromOsRelease) {
    struct Case {
        const char* what;
        std::string text;
        SystemVersion expected;
    };
    const std::vector<Case> cases{
        {"Debian",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
         "VERSION_ID=\"12\"\n",
         {"Debian GNU/Linux 12 (bookworm)", 12, 0, 0}},
        {"three numbers, single quotes, no pretty name",
         "NAME='Some OS'\r\nVERSION_ID=22.04.3\r\n",
         {"Some OS", 22, 4, 3}},
        {"escapes in double quotes",
         "PRETTY_NAME=\"A \\\"quoted\\\" OS\"\n",
         {"A \"quoted\" OS", 0, 0, 0}},
        {"a rolling release without a version",
         "NAME=Arch\nVERSION_ID=rolling\n",
         {"Arch", 0, 0, 0}},
        {"nothing", "", {"Linux", 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SystemVersion::fromOsRelease(c.text), c.expected);
    }
    // The machine's own name can't be known here, so the check is just that one comes out.
    EXPECT_FALSE(SystemVersion::current().name.empty());
}

}  // namespace
}  // namespace orvell
