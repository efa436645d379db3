/*
 * Pins down how environment variables become the application's folders. Absolute XDG values are
 * used as given, unset, empty or relative ones fall back to defaults under the home folder, and
 * the runtime folder has no fallback, so it comes back as nullopt. Each test sets the variables
 * first and then calls the lookups, which must see the values of that moment. The runtime checks
 * use real folders on disk, because their mode, kind and owner decide the answer.
 */
#include "platform/files/ApplicationSupport.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/logging/Logger.hpp"

#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using testing::ScopedEnvironment;

TEST(ApplicationSupportTest, FoldersFollowTheXdgVariables) {
    struct Case {
        const char* name;
        std::optional<std::string> data;
        std::optional<std::string> config;
        std::optional<std::string> runtime;
        std::filesystem::path expectedData;
        std::filesystem::path expectedConfig;
        std::optional<std::filesystem::path> expectedRuntime;
    };
    testing::TemporaryFolder temp;
    // The runtime value must be a real private folder, since that lookup inspects what it finds;
    // the /x paths are plain names that this test never creates.
    const std::string run = testing::privateFolder(temp / "run").string();
    const Case cases[] = {
        {"set", "/x/data", "/x/config", run, "/x/data", "/x/config", run},
        {"unset", std::nullopt, std::nullopt, std::nullopt, "/home/p/.local/share",
         "/home/p/.config", std::nullopt},
        {"empty", "", "", "", "/home/p/.local/share", "/home/p/.config", std::nullopt},
        {"relative paths are ignored", "data", "./config", "run", "/home/p/.local/share",
         "/home/p/.config", std::nullopt},
    };
    // A fixed HOME makes the defaults predictable: with no data variable the answer is /home/p
    // plus .local/share.
    ScopedEnvironment home("HOME", "/home/p");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment data("XDG_DATA_HOME", c.data);
        ScopedEnvironment config("XDG_CONFIG_HOME", c.config);
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(applicationSupportFolder(), c.expectedData);
        EXPECT_EQ(userConfigFolder(), c.expectedConfig);
        EXPECT_EQ(userRuntimeFolder(), c.expectedRuntime);
    }
}

TEST(ApplicationSupportTest, TheRuntimeFolderIsTakenOnlyWhenItIsOursAlone) {
    testing::TemporaryFolder temp;
    const auto open = temp / "open";
    std::filesystem::create_directory(open);
    std::filesystem::permissions(open, std::filesystem::perms::all);
    const auto narrow = temp / "narrow";
    std::filesystem::create_directory(narrow);
    // Mode 0500 shuts everyone else out and is still refused, so the mode has to be 0700 and not
    // merely no wider.
    std::filesystem::permissions(
        narrow, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // The link leads to a folder that would pass by itself, so only the link can be the reason for
    // the refusal.
    std::filesystem::create_directory_symlink(testing::privateFolder(temp / "private"),
                                              temp / "link");
    { std::ofstream(temp / "file") << "x"; }
    ScopedLogCapture log;
    for (const char* name : {"open", "narrow", "link", "file", "missing"}) {
        SCOPED_TRACE(name);
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", (temp / name).string());
        EXPECT_EQ(userRuntimeFolder(), std::nullopt);
        // The second look must refuse again without logging again: five values looked at twice
        // give 5 messages, not 10.
        EXPECT_EQ(userRuntimeFolder(), std::nullopt);
    }
    // One line for each value, however often it is looked at.
    EXPECT_EQ(log.messages().size(), 5u);
    EXPECT_TRUE(log.contains("XDG_RUNTIME_DIR (" + (temp / "open").string() +
                             ") is not a folder of ours with mode 0700; it is not used"));
    // Nor a folder another user made for us.
    if (::geteuid() == 0) {
        const auto theirs = testing::privateFolder(temp / "theirs");
        // Giving a folder away needs root, hence the check above. The folder was made private
        // first, so the owner is what rules it out.
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", theirs.string());
        EXPECT_EQ(userRuntimeFolder(), std::nullopt);
    }
}

TEST(ApplicationSupportTest, WithoutHomeTheAccountsOwnFolderIsUsed) {
    ScopedEnvironment home("HOME", std::nullopt);
    ScopedEnvironment data("XDG_DATA_HOME", std::nullopt);
    // The real folder depends on the account running the test, so only its form is checked, and
    // that the data default is built on it.
    const std::filesystem::path folder = homeFolder();
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_EQ(applicationSupportFolder(), folder / ".local" / "share");
}

}  // namespace
}  // namespace orvell
