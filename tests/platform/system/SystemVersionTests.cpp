#include "platform/system/SystemVersion.hpp"

#include <gtest/gtest.h>

namespace orvell {
namespace {

TEST(SystemVersionTest, NamesTheSystemFromOsReleaseElseLinux) {
    struct Case {
        std::optional<std::string> osRelease;
        std::optional<std::string> kernel;
        SystemVersion expected;
    };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
         "VERSION_ID=\"12\"\n",
         "6.1.0-18-amd64",
         {"Debian GNU/Linux 12 (bookworm)", "12.0.0"}},
        {"NAME=Fedora\nVERSION_ID=39\n", std::nullopt, {"Fedora", "39.0.0"}},
        {"PRETTY_NAME=\"\"\nNAME=Arch\n", "6.7.1-arch1", {"Arch", "6.7.1"}},
        {std::nullopt, "5.15.0", {"Linux", "5.15.0"}},
        {std::nullopt, std::nullopt, {"Linux", "0.0.0"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SystemVersion::from(c.osRelease, c.kernel), c.expected)
            << c.osRelease.value_or("-");
    }
    const SystemVersion debian{"Debian GNU/Linux 12 (bookworm)", "12.0.0"};
    EXPECT_EQ(debian.description(), "Debian GNU/Linux 12 (bookworm), version 12.0.0");
    EXPECT_FALSE(SystemVersion::current().version.empty());
}

}  // namespace
}  // namespace orvell
