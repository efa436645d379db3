/*
 * Checks that browsers get the native messaging manifest they need to start the host program, and
 * that the diagnostics report this and the extension connections correctly. The installer tests
 * build browser folders inside a temporary config folder and look at the files and names that come
 * back. The diagnostics fixture points XDG_CONFIG_HOME at such a folder, so the checks find what
 * the installer wrote there. It runs on a manual loop, which lets a test move time across the
 * 40-second limit.
 */
#include "connectors/browser/ChromeNativeHostInstaller.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "connectors/browser/BrowserDiagnostics.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "platform/system/SystemVersion.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::browser {
namespace {

using namespace std::chrono_literals;
using Installer = ChromeNativeHostInstaller;
using orvell::testing::ScopedEnvironment;
using orvell::testing::TemporaryFolder;

const std::string kHost = "/opt/Orvell/OrvellBrowser";

// A file that can't be opened reads as empty text, so a missing manifest shows up as a failed
// comparison.
std::string readText(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(ChromeNativeHostInstallerTest, TheManifestText) {
    // Compared byte by byte: keys in alphabetical order, two spaces of indent and no newline at
    // the end.
    EXPECT_EQ(Installer::manifest(kHost),
              "{\n"
              "  \"allowed_origins\": [\n"
              "    \"chrome-extension://mbeajgkdpfnclohimbeajgkdpfncloha/\"\n"
              "  ],\n"
              "  \"description\": \"Orvell for Mac: lets the AI apps you allow use this browser "
              "under your rules.\",\n"
              "  \"name\": \"app.orvell.browser\",\n"
              "  \"path\": \"/opt/Orvell/OrvellBrowser\",\n"
              "  \"type\": \"stdio\"\n"
              "}");
    // The byte 0xFF can't occur in UTF-8, so the path can't be written as JSON text. The empty
    // result is the sign for that.
    EXPECT_EQ(Installer::manifest("/opt/\xff/OrvellBrowser"), "");
}

TEST(ChromeNativeHostInstallerTest, InstallsWhereBrowsersAreAndOnlyWhenChanged) {
    TemporaryFolder config;
    // An empty config folder means no browser is present. The installer must not create browser
    // folders of its own.
    EXPECT_TRUE(Installer::install(kHost, config.path()).empty());
    EXPECT_TRUE(Installer::installed(kHost, config.path()).empty());
    EXPECT_TRUE(std::filesystem::is_empty(config.path()));

    // One browser lacks the NativeMessagingHosts folder and the other already has it, so both the
    // creating and the reusing path are taken.
    std::filesystem::create_directories(config / "google-chrome");
    std::filesystem::create_directories(config /
                                        "BraveSoftware/Brave-Browser/NativeMessagingHosts");
    // The order is the installer's own, not alphabetical and not that of creation, and install and
    // installed both follow it.
    const std::vector<std::string> both{"google-chrome", "BraveSoftware/Brave-Browser"};
    EXPECT_EQ(Installer::install(kHost, config.path()), both);
    const auto chromeFile = Installer::manifestFile(config.path(), "google-chrome");
    EXPECT_EQ(chromeFile, config / "google-chrome/NativeMessagingHosts/app.orvell.browser.json");
    EXPECT_EQ(readText(chromeFile), Installer::manifest(kHost));
    EXPECT_EQ(Installer::installed(kHost, config.path()), both);

    // A second install writes nothing.
    struct stat before {};
    ASSERT_EQ(::stat(chromeFile.c_str(), &before), 0);
    ASSERT_EQ(::chmod(chromeFile.c_str(), 0640), 0);  // a write would put the default mode back
    // The names come back although nothing is written: the result lists browsers whose manifest is
    // in place, not those that were changed.
    EXPECT_EQ(Installer::install(kHost, config.path()), both);
    struct stat after {};
    ASSERT_EQ(::stat(chromeFile.c_str(), &after), 0);
    // The same inode shows the file was not swapped for a new one; the kept 0640 shows it was not
    // written anew.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0640u);

    // A manifest of another copy of the program is not counted, then replaced.
    EXPECT_EQ(Installer::installed("/elsewhere/OrvellBrowser", config.path()),
              std::vector<std::string>{});
    EXPECT_EQ(Installer::install("/elsewhere/OrvellBrowser", config.path()), both);
    // There is one manifest per browser, so installing for the second path takes the place away
    // from the first.
    EXPECT_TRUE(Installer::installed(kHost, config.path()).empty());
}

TEST(ChromeNativeHostInstallerTest, ABrowserThatCannotTakeAManifestIsLeftOut) {
    TemporaryFolder config;
    // A plain file blocks the folder at two depths: inside the browser's folder for chromium, and
    // in place of that folder for microsoft-edge. Neither may stop the install for the browser
    // that works.
    writeText(config / "chromium/NativeMessagingHosts", "a file, not a folder");
    writeText(config / "microsoft-edge", "a file where the browser's folder should be");
    std::filesystem::create_directories(config / "google-chrome-beta");
    EXPECT_EQ(Installer::install(kHost, config.path()),
              std::vector<std::string>{"google-chrome-beta"});
    // A host path that is not UTF-8 writes nothing anywhere.
    TemporaryFolder other;
    std::filesystem::create_directories(other / "google-chrome");
    EXPECT_TRUE(Installer::install("/opt/\xff", other.path()).empty());
    EXPECT_TRUE(Installer::installed("/opt/\xff", other.path()).empty());
    // Not even the NativeMessagingHosts folder is left behind, so the bad path is noticed before
    // anything is created.
    EXPECT_TRUE(std::filesystem::is_empty(other / "google-chrome"));
}

// Gives each test a broker nobody has polled and a config folder without browsers, so the host and
// extension checks start out failing.
class DiagnosticsTest : public ::testing::Test {
protected:
    // The checks are asynchronous, so they are spawned and the loop is run until idle. If they
    // didn't finish, the list would stay empty, which the size check in the test catches.
    std::vector<DiagnosticCheck> run() {
        auto out = std::make_shared<std::vector<DiagnosticCheck>>();
        spawn(loop, collect(BrowserDiagnostics::run(broker, kHost), out));
        loop.runUntilIdle();
        return *out;
    }
    static Task<void> collect(Task<std::vector<DiagnosticCheck>> task,
                              std::shared_ptr<std::vector<DiagnosticCheck>> out) {
        *out = co_await std::move(task);
    }
    // Plays an extension that makes contact once. The reply is of no interest; what counts is the
    // moment of the poll and the version it carried.
    void poll(BrowserKind browser, std::optional<std::string> version) {
        spawn(loop, discard(broker->poll({browser, std::move(version), 0})));
        loop.runUntilIdle();
    }
    static Task<void> discard(Task<BridgePollReply> task) { co_await std::move(task); }

    TemporaryFolder config;
    // Declared after the folder because it needs the path. Being destroyed first, it puts the
    // variable back before the folder goes away.
    ScopedEnvironment environment{"XDG_CONFIG_HOME", config.path().string()};
    ManualLoop loop;
    std::shared_ptr<BrowserBroker> broker =
        BrowserBroker::make(loop, [this] { return loop.now(); });
};

TEST_F(DiagnosticsTest, FourChecksInOrder) {
    std::vector<DiagnosticCheck> checks = run();
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_EQ(checks[0].id, "os-version");
    EXPECT_EQ(checks[0].title, "macOS version");
    EXPECT_TRUE(checks[0].passed);
    // The version differs between machines, so the test only asks that the detail contains the
    // current one.
    EXPECT_NE(checks[0].detail.value_or("").find(SystemVersion::current().version),
              std::string::npos);
    const DiagnosticCheck noHost{
        "chrome-native-host", "Chrome can start Orvell Browser (native messaging)", false,
        "No Chromium browser found in Application Support, or the manifest "
        "couldn't be written"};
    EXPECT_EQ(checks[1], noHost);
    const DiagnosticCheck silentSafari{"safari-extension", "Safari extension connected", false,
                                       "Not heard from in the last 40 seconds"};
    const DiagnosticCheck silentChrome{"chrome-extension", "Chrome extension connected", false,
                                       "Not heard from in the last 40 seconds"};
    EXPECT_EQ(checks[2], silentSafari);
    EXPECT_EQ(checks[3], silentChrome);

    std::filesystem::create_directories(config / "google-chrome");
    std::filesystem::create_directories(config / "microsoft-edge");
    // Gets the folder passed in, while the diagnostics find the same one through XDG_CONFIG_HOME.
    ChromeNativeHostInstaller::install(kHost, config.path());
    poll(BrowserKind::safari, "1.4.0");
    poll(BrowserKind::chrome, std::nullopt);
    // 39 seconds after both polls is still inside the 40-second limit. The 2 seconds added further
    // down make it 41, and Safari then counts as silent again.
    loop.advance(39s);
    checks = run();
    EXPECT_TRUE(checks[1].passed);
    EXPECT_EQ(checks[1].detail, "google-chrome, microsoft-edge");
    EXPECT_EQ(checks[2], (DiagnosticCheck{"safari-extension", "Safari extension connected", true,
                                          "Extension 1.4.0"}));
    // Chrome polled without a version, so the check passes with no detail instead of an empty one.
    EXPECT_EQ(checks[3], (DiagnosticCheck{"chrome-extension", "Chrome extension connected", true,
                                          std::nullopt}));
    loop.advance(2s);
    checks = run();
    EXPECT_EQ(checks[2], silentSafari);
}

}  // namespace
}  // namespace orvell::browser
