#include "platform/ipc/IPCSocketFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using testing::permissionsOf;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;

TEST(IPCSocketFolderTest, StandardFolderFollowsTheRuntimeFolder) {
    {
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/501");
        EXPECT_EQ(IPCSocketFolder::standard(), "/run/user/501/orvell");
    }
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(IPCSocketFolder::standard(),
              std::filesystem::path("/tmp") / ("orvell-" + std::to_string(::geteuid())));
}

TEST(IPCSocketFolderTest, PrepareMakesOrNarrowsAFolderOfOurs) {
    TemporaryFolder temp;
    const auto fresh = temp / "fresh";
    IPCSocketFolder::prepare(fresh);
    EXPECT_EQ(permissionsOf(fresh), 0700u);
    IPCSocketFolder::prepare(fresh);

    const auto wide = temp / "wide";
    ASSERT_EQ(::mkdir(wide.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(wide.c_str(), 0755), 0);
    IPCSocketFolder::prepare(wide);
    EXPECT_EQ(permissionsOf(wide), 0700u);
}

TEST(IPCSocketFolderTest, PrepareRefusesWhatIsNotARealFolder) {
    TemporaryFolder temp;
    const auto file = temp / "file";
    { std::ofstream(file) << "x"; }
    EXPECT_THROW(IPCSocketFolder::prepare(file), std::system_error);

    const auto target = temp / "target";
    IPCSocketFolder::prepare(target);
    const auto link = temp / "link";
    std::filesystem::create_directory_symlink(target, link);
    EXPECT_THROW(IPCSocketFolder::prepare(link), std::system_error);

    EXPECT_THROW(IPCSocketFolder::prepare(temp / "missing" / "parent"), std::system_error);
}

TEST(IPCSocketFolderTest, SocketPathsNeedPlainServiceNamesAndShortPaths) {
    EXPECT_EQ(IPCSocketFolder::socketPath("/run/o", "com.quillon.Orvell.Mac.Notes"),
              "/run/o/com.quillon.Orvell.Mac.Notes.sock");
    EXPECT_EQ(IPCSocketFolder::socketPath("/run/o", "Q4ZT7WMX3K.app.orvell.browser-bridge"),
              "/run/o/Q4ZT7WMX3K.app.orvell.browser-bridge.sock");
    for (const char* bad : {"", "a/b", "../x", "a b", "x\n"}) {
        EXPECT_THROW(IPCSocketFolder::socketPath("/run/o", bad), std::invalid_argument) << bad;
    }
    EXPECT_THROW(IPCSocketFolder::socketPath("/" + std::string(100, 'f'), "service"),
                 std::invalid_argument);
}

}  // namespace
}  // namespace orvell
