#include "platform/files/ApplicationSupport.hpp"

#include <gtest/gtest.h>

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
    const Case cases[] = {
        {"set", "/x/data", "/x/config", "/run/user/1000", "/x/data", "/x/config", "/run/user/1000"},
        {"unset", std::nullopt, std::nullopt, std::nullopt, "/home/p/.local/share",
         "/home/p/.config", std::nullopt},
        {"empty", "", "", "", "/home/p/.local/share", "/home/p/.config", std::nullopt},
        {"relative paths are ignored", "data", "./config", "run", "/home/p/.local/share",
         "/home/p/.config", std::nullopt},
    };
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

TEST(ApplicationSupportTest, WithoutHomeTheAccountsOwnFolderIsUsed) {
    ScopedEnvironment home("HOME", std::nullopt);
    ScopedEnvironment data("XDG_DATA_HOME", std::nullopt);
    const std::filesystem::path folder = homeFolder();
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_EQ(applicationSupportFolder(), folder / ".local" / "share");
}

}  // namespace
}  // namespace orvell
