/*
 * Checks where service sockets live and who may own that folder: the choice from the environment,
 * making or narrowing the folder, refusing files, links and other users' folders, and turning a
 * service name into a socket path. `prepare` makes what is missing, while `check` throws for it.
 * The tests use real folders below a temporary one, and change environment variables only within a
 * scope because the whole process shares them.
 */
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

TEST(IPCSocketFolderTest, StandardFolderIsTheRuntimeFolderElseTheStateFolderNeverTmp) {
    // This home need not exist, as only the resulting paths are compared.
    ScopedEnvironment home("HOME", "/home/someone");
    TemporaryFolder temp;
    {
        const auto run = testing::privateFolder(temp / "run");
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", run.string());
        EXPECT_EQ(IPCSocketFolder::standard(), run / "orvell");
    }
    {
        // A runtime folder others may enter (or may have made) is passed over.
        std::filesystem::create_directory(temp / "open");
        // Set explicitly, because the mode of a newly made folder is cut down by the umask.
        std::filesystem::permissions(temp / "open", std::filesystem::perms::all);
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", (temp / "open").string());
        ScopedEnvironment state("XDG_STATE_HOME", std::nullopt);
        EXPECT_EQ(IPCSocketFolder::standard(), "/home/someone/.local/state/orvell/sockets");
    }
    // Stays unset for the rest of the test, so the cases below depend on the state folder alone.
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
    {
        ScopedEnvironment state("XDG_STATE_HOME", "/var/state/someone");
        EXPECT_EQ(IPCSocketFolder::standard(), "/var/state/someone/orvell/sockets");
    }
    // Unset, empty and relative values all count as no state folder, and the path falls back to
    // the one below HOME.
    for (std::optional<std::string> state :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/state")}) {
        ScopedEnvironment unset("XDG_STATE_HOME", state);
        EXPECT_EQ(IPCSocketFolder::standard(), "/home/someone/.local/state/orvell/sockets");
    }
}

TEST(IPCSocketFolderTest, PrepareMakesOrNarrowsAFolderOfOurs) {
    TemporaryFolder temp;
    const auto fresh = temp / "fresh";
    IPCSocketFolder::prepare(fresh);
    EXPECT_EQ(permissionsOf(fresh), 0700u);
    // A second run on its own result must pass, as the folder normally exists already.
    IPCSocketFolder::prepare(fresh);

    const auto wide = temp / "wide";
    ASSERT_EQ(::mkdir(wide.c_str(), 0777), 0);
    // The umask may have narrowed what mkdir made; chmod makes it exactly 0755, so there is
    // something to narrow.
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
    // The link leads to a folder that `prepare` has just accepted, so it is refused for being a
    // link.
    EXPECT_THROW(IPCSocketFolder::prepare(link), std::system_error);

    // Missing parents are made, closed as well; a folder that isn't there isn't ours.
    IPCSocketFolder::prepare(temp / "state" / "orvell" / "sockets");
    EXPECT_EQ(permissionsOf(temp / "state"), 0700u);
    EXPECT_EQ(permissionsOf(temp / "state" / "orvell" / "sockets"), 0700u);
    EXPECT_THROW(IPCSocketFolder::check(temp / "missing"), std::system_error);
    EXPECT_THROW(IPCSocketFolder::prepare(file / "below"), std::system_error);
}

TEST(IPCSocketFolderTest, AFolderAnotherUserMadeFirstIsRefusedByListenersAndClients) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    TemporaryFolder temp;
    const auto taken = temp / "taken";
    ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
    // The mode is already 0700, which leaves the owner as the only reason to refuse. Root could
    // enter the folder anyway, so the refusal can't come from a failed access.
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    EXPECT_THROW(IPCSocketFolder::prepare(taken), std::system_error);
    EXPECT_THROW(IPCSocketFolder::check(taken), std::system_error);
}

TEST(IPCSocketFolderTest, SocketPathsNeedPlainServiceNamesAndShortPaths) {
    // Dots, capitals, digits and hyphens are allowed, and the name is kept as it is with ".sock"
    // added.
    EXPECT_EQ(IPCSocketFolder::socketPath("/run/o", "com.quillon.Orvell.Mac.Notes"),
              "/run/o/com.quillon.Orvell.Mac.Notes.sock");
    EXPECT_EQ(IPCSocketFolder::socketPath("/run/o", "Q4ZT7WMX3K.app.orvell.browser-bridge"),
              "/run/o/Q4ZT7WMX3K.app.orvell.browser-bridge.sock");
    // A slash or ".." could lead out of the folder. The empty name, the space and the line end are
    // refused too.
    for (const char* bad : {"", "a/b", "../x", "a b", "x\n"}) {
        EXPECT_THROW(IPCSocketFolder::socketPath("/run/o", bad), std::invalid_argument) << bad;
    }
    try {
        // The path would take 101 bytes for the folder and 13 for "/service.sock", 114 in all,
        // while a Unix socket address on Linux holds 108 including the closing zero.
        IPCSocketFolder::socketPath("/" + std::string(100, 'f'), "service");
        // Reached only if nothing was thrown. The try block stands in for EXPECT_THROW because the
        // message is examined as well.
        ADD_FAILURE() << "a path too long for a socket address was taken";
    } catch (const std::invalid_argument& error) {
        // The error names the folder, which is what the person can change.
        EXPECT_NE(std::string(error.what()).find("/" + std::string(100, 'f')), std::string::npos);
    }
}

}  // namespace
}  // namespace orvell
