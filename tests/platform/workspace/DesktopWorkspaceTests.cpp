/*
 * Checks opening applications and revealing files on a Linux desktop without starting a desktop
 * program: the fixture's launcher notes the command it is given and reports success. Opening goes
 * from an application id through a desktop entry and its Exec line to a list of arguments.
 * Revealing asks a file manager over D-Bus first and falls back to opening the parent folder with
 * xdg-open. For the D-Bus part a real bus daemon and a fake file manager run as child processes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/FreedesktopWorkspace.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

namespace fs = std::filesystem;
using Arguments = std::vector<std::string>;

// A private XDG tree and a launcher that only notes what it would start.
struct Desktop {
    // Must stay above applications, which takes its paths from root while it is being constructed.
    testing::TemporaryFolder root;
    FreedesktopWorkspace applications{[this] {
        FreedesktopWorkspace::Settings settings;
        settings.configHome = (root / "config").string();
        settings.dataHome = (root / "data").string();
        settings.dataDirs = {(root / "usr").string()};
        settings.xdgSettingsProgram = std::nullopt;
        return settings;
    }()};
    std::vector<Arguments> started;

    // The result holds this and the address of applications, so the Desktop must outlive it and
    // stay where it is.
    DesktopWorkspace workspace(std::optional<std::string> bus = std::nullopt,
                               std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
        return DesktopWorkspace(DesktopWorkspace::Options{[this](const Arguments& arguments) {
                                                              started.push_back(arguments);
                                                              return true;
                                                          },
                                                          &applications, std::move(bus), timeout});
    }
    void install(const std::string& id, const std::string& exec) {
        // Entries go under usr, the one folder in dataDirs. exec is written as it is, so its
        // backslashes and percent codes are the entry's own.
        const fs::path path = root / "usr" / "applications" / id;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=Chrome\nExec=" << exec
                            << "\n";
    }
    // A bus address where nothing listens.
    std::string noBus() const { return "unix:path=" + (root / "no-bus").string(); }
};

TEST(DesktopWorkspaceTest, StartsAnApplicationFromItsDesktopEntryWithoutAShell) {
    struct Case {
        std::string exec;
        std::optional<Arguments> started;
    };
    const std::vector<Case> cases{
        {"google-chrome --new-window %U", Arguments{"google-chrome", "--new-window"}},
        {R"("/opt/My App/app" %f)", Arguments{"/opt/My App/app"}},
        {"sh -c 'x;y'", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exec);
        ScopedLogCapture log;
        Desktop d;
        d.install("google-chrome.desktop", c.exec);
        DesktopWorkspace workspace = d.workspace(d.noBus());
        EXPECT_EQ(workspace.openApplication("com.google.Chrome"), c.started.has_value());
        EXPECT_EQ(d.started,
                  c.started ? std::vector<Arguments>{*c.started} : std::vector<Arguments>{});
        // An entry that is found but can't be used logs one message, unlike an application that
        // isn't found, further down.
        EXPECT_EQ(log.messages(),
                  c.started ? std::vector<std::string>{}
                            : std::vector<std::string>{"Couldn't start com.google.Chrome"});
    }
    // Not installed, not mapped, or no applications to look in: nothing starts, nothing logged.
    ScopedLogCapture log;
    Desktop d;
    EXPECT_FALSE(d.workspace().openApplication("com.google.Chrome"));
    EXPECT_FALSE(d.workspace().openApplication("com.apple.Notes"));
    d.install("google-chrome.desktop", "google-chrome");
    // This launcher would report success, so false shows that it wasn't reached.
    EXPECT_FALSE(DesktopWorkspace([](const Arguments&) {
                     return true;
                 }).openApplication("com.google.Chrome"));
    EXPECT_TRUE(d.started.empty());
    EXPECT_TRUE(log.messages().empty());
}

TEST(DesktopWorkspaceTest, SplitsExecByTheDesktopEntryRules) {
    struct Case {
        std::string exec;
        std::optional<Arguments> arguments;
    };
    // The value's escapes are resolved first, then the quoting. So app\sname becomes app name and
    // splits in two, while \\x becomes \x, a backslash outside quotes, which is refused. A field
    // code standing alone vanishes, but --file=%f keeps its --file= part. The program must be a
    // bare name or an absolute path, so bin/app is refused.
    const std::vector<Case> cases{
        {"app", Arguments{"app"}},
        {"  app   a  b ", Arguments{"app", "a", "b"}},
        {R"(app "two words" "" x)", Arguments{"app", "two words", "", "x"}},
        // Inside quotes: \" \` \$ and \\ (written \\\\, the value's own escape coming first).
        {R"(app "say \"hi\" \$HOME \`x\` back\\\\slash")",
         Arguments{"app", R"(say "hi" $HOME `x` back\slash)"}},
        {R"(app\sname)", Arguments{"app", "name"}},
        {"app --file=%f %i %c %k %F %u %U 100%%", Arguments{"app", "--file=", "100%"}},
        {R"(app "50%%")", Arguments{"app", "50%"}},
        {"/usr/bin/app", Arguments{"/usr/bin/app"}},
        // Refused rather than guessed.
        {"sh -c 'x;y'", std::nullopt},
        {"app ; rm -rf x", std::nullopt},
        {"app | tee", std::nullopt},
        {"app $HOME", std::nullopt},
        {"app `id`", std::nullopt},
        {"app ~/x", std::nullopt},
        {"app > out", std::nullopt},
        {"app (x)", std::nullopt},
        {"app *", std::nullopt},
        {R"(app \\x)", std::nullopt},
        {R"(app "unfinished)", std::nullopt},
        {R"(app "bad \q escape")", std::nullopt},
        {R"(app "%f")", std::nullopt},
        {"app %z", std::nullopt},
        {"app %", std::nullopt},
        {"app\ttab", std::nullopt},
        {"bin/app", std::nullopt},
        {"./app", std::nullopt},
        {"%U", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FreedesktopWorkspace::execArguments(c.exec), c.arguments) << c.exec;
    }
}

std::optional<fs::path> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // With /usr/bin:/bin the pieces end at 8 and 13, and start = 14 stops the loop; <= also admits
    // an empty last piece.
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const fs::path candidate = fs::path(folders.substr(start, end - start)) / program;
        // An empty PATH entry leaves the bare program name, which has no parent folder, and is
        // passed over.
        if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

TEST(DesktopWorkspaceTest, RevealAsksTheFileManagerAndFallsBackToTheFolder) {
    const std::optional<fs::path> daemon = onPath("dbus-daemon");
    if (!daemon) {
        GTEST_SKIP() << "dbus-daemon is not installed (Debian's package dbus-daemon)";
    }
    struct Case {
        const char* mode;
        bool selected;  // the file manager answered; otherwise the folder opens
    };
    for (const Case& c : {Case{"answers", true}, Case{"refuses", false}, Case{"silent", false}}) {
        SCOPED_TRACE(c.mode);
        Desktop d;
        // The bus listens inside the temporary folder, apart from the user's session bus, and
        // prints its address. The file manager needs that address, so the bus starts first.
        testing::ChildProcess bus(*daemon, {"--session", "--nofork", "--print-address=1",
                                            "--address=unix:dir=" + d.root.path().string()});
        const std::optional<std::string> address = bus.readLine();
        ASSERT_TRUE(address && !address->empty());
        testing::ChildProcess fileManager(testing::programFolder() / "OrvellFakeFileManager",
                                          {*address, c.mode});
        // Without this wait, reveal could call before the file manager is on the bus and fall back
        // even in the answering case.
        ASSERT_TRUE(fileManager.waitForLine("ready"));

        // The silent one is given a short wait: the outcome is the same whatever its length.
        DesktopWorkspace workspace = d.workspace(
            *address, c.selected ? std::chrono::seconds(20) : std::chrono::milliseconds(200));
        EXPECT_TRUE(workspace.reveal("/home/pat/My Files/report #1.pdf"));
        // The refusing and the silent one get the request too, so the fallback follows from their
        // behaviour, not from a request that went nowhere. In the URI the space is %20 and # is
        // %23.
        EXPECT_EQ(fileManager.readLine(),
                  "ShowItems file:///home/pat/My%20Files/report%20%231.pdf ");
        // The folder goes to xdg-open as a plain path in one argument, its space neither encoded
        // nor quoted.
        const std::vector<Arguments> folderOpened{{"xdg-open", "/home/pat/My Files"}};
        EXPECT_EQ(d.started, c.selected ? std::vector<Arguments>() : folderOpened);
    }
}

TEST(DesktopWorkspaceTest, RevealWithoutABusOpensTheFolderAndRefusesOddPaths) {
    Desktop d;
    DesktopWorkspace workspace = d.workspace(d.noBus());
    EXPECT_TRUE(workspace.reveal("/home/pat/a.txt"));
    EXPECT_EQ(d.started, (std::vector<Arguments>{{"xdg-open", "/home/pat"}}));
    // Cleared so that the check after the loop speaks for the refused paths alone: relative,
    // empty, or holding a control character.
    d.started.clear();
    for (const char* path : {"relative/a.txt", "", "/home/pat/a\nb.txt", "/home/pat/\x7f"}) {
        EXPECT_FALSE(workspace.reveal(path)) << path;
    }
    EXPECT_TRUE(d.started.empty());
}

}  // namespace
}  // namespace orvell
