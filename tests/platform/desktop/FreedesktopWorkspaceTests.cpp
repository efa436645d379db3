/*
 * Checks how the desktop's default browser and application icons are found from MIME lists and
 * desktop entries. The fixture gives each test a temporary tree that stands in for the XDG
 * folders; tests write lists and entries into it, adjust settings_ and then ask for the browser or
 * an icon. The lookup goes from a list to an entry id, from the id to an installed entry, and from
 * there to a browser identifier, with an external program asked when no list gives a handler. The
 * last tests need no tree: they cover the settings taken from the environment and the table of
 * ids.
 */
#include "platform/desktop/FreedesktopWorkspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace orvell {
namespace {

namespace fs = std::filesystem;
using B = BrowserKind;

// A home folder of its own with XDG config and data folders.
class FreedesktopWorkspaceTest : public ::testing::Test {
protected:
    // Runs before each test. The folders named here are not created until write needs them, so a
    // missing folder is part of what is tested.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvell-xdg-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so the pattern must be a mutable
        // string and is copied to root_ only afterwards. On failure the assertion leaves SetUp
        // with root_ empty, and TearDown then has nothing to remove.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        settings_.configHome = (root_ / "config").string();
        settings_.configDirs = {(root_ / "etc-xdg").string()};
        settings_.dataHome = (root_ / "data").string();
        settings_.dataDirs = {(root_ / "usr-local").string(), (root_ / "usr").string()};
        // Without this the program installed on the host could answer and make results depend on
        // the machine. The test that needs a program sets its own.
        settings_.xdgSettingsProgram = std::nullopt;
    }
    void TearDown() override { fs::remove_all(root_); }

    // Replaces the file if it exists. The stream is a temporary, so it is flushed and closed when
    // the statement ends, before a lookup can read the file.
    void write(const std::string& relative, const std::string& text) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // The folder is one of the data folders under root_, such as "usr" or "data". An empty name
    // leaves out the Name line altogether, to reach the fallback name.
    void install(const std::string& folder, const std::string& id, const std::string& name) {
        std::string text = "[Desktop Entry]\nType=Application\nExec=browser %u\n";
        if (!name.empty()) {
            text += "Name=" + name + "\n";
        }
        write(folder + "/applications/" + id, text);
    }
    // The value may hold several ids separated by semicolons. Another group name yields a list
    // whose handler must not count as a default.
    static std::string list(const std::string& https,
                            const std::string& group = "Default Applications") {
        return "[" + group + "]\nx-scheme-handler/https=" + https + "\n";
    }
    // Builds a new workspace on each call, so a change to settings_ takes effect at the next call.
    std::optional<DefaultBrowser> current() {
        return DefaultBrowser::current(FreedesktopWorkspace(settings_));
    }

    fs::path root_;
    FreedesktopWorkspace::Settings settings_;
};

TEST_F(FreedesktopWorkspaceTest, FindsTheHttpsHandler) {
    install("usr", "brave-browser.desktop", "Brave Web Browser");
    install("usr", "chromium.desktop", "");
    // The file receives a backslash and an "s", the desktop-entry escape for a space, which the
    // expected name shows decoded.
    install("usr", "google-chrome-unstable.desktop", "Google\\sChrome (unstable)");
    install("usr", "firefox.desktop", "Firefox");
    install("data", "com.google.Chrome.desktop", "Chrome");

    struct Case {
        const char* name;
        // Maps a path below root_ to the text written there. Cases differ only in these files; the
        // installed entries stay the same.
        std::map<std::string, std::string> files;
        std::optional<DefaultBrowser> expected;
    };
    const Case cases[] = {
        {"user list",
         {{"config/mimeapps.list", list("brave-browser.desktop;")}},
         DefaultBrowser{B::chrome, "Brave Web Browser", "com.brave.Browser"}},
        {"no name takes the table's",
         {{"config/mimeapps.list", list("chromium.desktop")}},
         DefaultBrowser{B::chrome, "Chromium", "org.chromium.Chromium"}},
        {"escaped name",
         {{"config/mimeapps.list", list("google-chrome-unstable.desktop")}},
         DefaultBrowser{B::chrome, "Google Chrome (unstable)", "com.google.Chrome.dev"}},
        {"sandboxed package in the user's data folder",
         {{"data/applications/mimeapps.list", list("com.google.Chrome.desktop")}},
         DefaultBrowser{B::chrome, "Chrome", "com.google.Chrome"}},
        {"first installed entry of the list",
         {{"config/mimeapps.list", list("gone.desktop;chromium.desktop;brave-browser.desktop")}},
         DefaultBrowser{B::chrome, "Chromium", "org.chromium.Chromium"}},
        {"desktop-specific list first",
         {{"config/mimeapps.list", list("chromium.desktop")},
          {"config/gnome-mimeapps.list", list("brave-browser.desktop")}},
         DefaultBrowser{B::chrome, "Brave Web Browser", "com.brave.Browser"}},
        {"user list over system list",
         {{"etc-xdg/mimeapps.list", list("chromium.desktop")},
          {"config/mimeapps.list", list("brave-browser.desktop")}},
         DefaultBrowser{B::chrome, "Brave Web Browser", "com.brave.Browser"}},
        {"system list when the user's names nothing installed",
         {{"config/mimeapps.list", list("gone.desktop")},
          {"usr/applications/mimeapps.list", list("chromium.desktop")}},
         DefaultBrowser{B::chrome, "Chromium", "org.chromium.Chromium"}},
        {"unsupported browser", {{"config/mimeapps.list", list("firefox.desktop")}}, std::nullopt},
        {"other group only",
         {{"config/mimeapps.list", list("chromium.desktop", "Added Associations")}},
         std::nullopt},
        {"http handler only",
         {{"config/mimeapps.list",
           "[Default Applications]\nx-scheme-handler/http=chromium.desktop\n"}},
         std::nullopt},
        {"entry outside the applications folders",
         {{"config/mimeapps.list", list("../../config/evil.desktop;/tmp/evil.desktop")},
          {"config/evil.desktop", "[Desktop Entry]\nType=Application\nName=Evil\n"}},
         std::nullopt},
        {"no lists", {}, std::nullopt},
    };
    // Makes gnome-mimeapps.list a candidate ahead of mimeapps.list. One case writes that file, and
    // the others show that its absence does no harm.
    settings_.desktops = {"gnome"};
    for (const auto& c : cases) {
        for (const auto& [path, text] : c.files) {
            write(path, text);
        }
        EXPECT_EQ(current(), c.expected) << c.name;
        // The lists have to go before the next case, or a left-over user list would decide cases
        // that expect a system list or nothing.
        for (const auto& [path, text] : c.files) {
            fs::remove(root_ / path);
        }
    }
}

TEST_F(FreedesktopWorkspaceTest, HiddenOrBrokenEntriesDoNotOpen) {
    // The list stays valid throughout and no other folder has this entry, so each result depends
    // on the entry's text alone.
    write("config/mimeapps.list", list("chromium.desktop"));
    const std::pair<const char*, const char*> entries[] = {
        {"hidden", "[Desktop Entry]\nType=Application\nName=Chromium\nHidden=true\n"},
        {"a link, not an application", "[Desktop Entry]\nType=Link\nName=Chromium\n"},
        {"another group", "[Desktop Action new]\nType=Application\nName=Chromium\n"},
        {"empty", ""},
    };
    for (const auto& [name, text] : entries) {
        // Overwrites the same entry each time, so no earlier version can be found instead.
        write("usr/applications/chromium.desktop", text);
        EXPECT_EQ(current(), std::nullopt) << name;
    }
    // A readable entry, to show that the refusals above come from their content. The translated
    // Name[de] stands first but is not taken, spaces around "=" are dropped, and the Name of the
    // later group does not replace the right one.
    write("usr/applications/chromium.desktop",
          "# comment\n[Desktop Entry]\nName[de]=Chromium-Browser\nType = Application\n"
          "Name = Chromium Web\n[Desktop Action x]\nName=Other\n");
    EXPECT_EQ(current(), (DefaultBrowser{B::chrome, "Chromium Web", "org.chromium.Chromium"}));
}

TEST_F(FreedesktopWorkspaceTest, AsksXdgSettingsWhenNoListNamesAHandler) {
    install("usr", "google-chrome.desktop", "Google Chrome");
    // Writes a shell script into the tree, makes it executable, since it is started as a program,
    // and returns its full path for the settings.
    const auto program = [&](const std::string& name, const std::string& script) {
        write(name, "#!/bin/sh\n" + script + "\n");
        const std::string path = (root_ / name).string();
        chmod(path.c_str(), 0755);
        return path;
    };
    // "answers" prints an id only for the expected arguments, so it also checks the command line.
    // "fails" prints a good id but exits with 1, and its output is discarded. "escapes" names a
    // path that would lead back to the installed entry, so it is refused for its form and not
    // because the file is absent. A program that cannot be started gives no browser rather than an
    // error.
    const std::pair<std::string, std::optional<DefaultBrowser>> cases[] = {
        {program("answers",
                 R"(test "$1 $2" = "get default-web-browser" && echo google-chrome.desktop)"),
         DefaultBrowser{B::chrome, "Google Chrome", "com.google.Chrome"}},
        {program("fails", "echo google-chrome.desktop; exit 1"), std::nullopt},
        {program("escapes", "echo ../applications/google-chrome.desktop"), std::nullopt},
        {program("silent", "true"), std::nullopt},
        {(root_ / "missing").string(), std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        settings_.xdgSettingsProgram = path;
        EXPECT_EQ(current(), expected) << path;
    }

    // A list that names an installed handler is not overridden.
    install("usr", "chromium.desktop", "Chromium");
    write("config/mimeapps.list", list("chromium.desktop"));
    // This script would answer with the other installed browser, so the result below shows that
    // the list was preferred.
    settings_.xdgSettingsProgram = cases[0].first;
    EXPECT_EQ(current()->bundleIdentifier, "org.chromium.Chromium");
}

TEST_F(FreedesktopWorkspaceTest, IconsOfTheApplicationsTheConnectorsServe) {
    // The extra text follows the Icon line and so belongs to the same group, as with the Hidden
    // line below.
    const auto entry = [&](const std::string& folder, const std::string& id,
                           const std::string& icon, const std::string& extra = "") {
        write(folder + "/applications/" + id,
              "[Desktop Entry]\nType=Application\nName=App\nExec=app\nIcon=" + icon + "\n" + extra);
    };
    // Two identifiers are resolved through these types instead of through a fixed id: the file
    // manager by inode/directory and the reminders by text/calendar. The first directory handler
    // is not installed, so the search has to go on to the second.
    write("config/mimeapps.list",
          "[Default Applications]\ninode/directory=gone.desktop;org.gnome.Nautilus.desktop\n"
          "text/calendar=org.gnome.Calendar.desktop\n");
    entry("usr", "org.gnome.Nautilus.desktop", "org.gnome.Nautilus");
    entry("data", "org.gnome.Calendar.desktop", "/opt/calendar/icon\\sbig.png");
    entry("usr", "google-chrome.desktop", "google-chrome");
    entry("usr", "com.brave.Browser.desktop", "icons/brave.png");
    entry("usr", "chromium.desktop", "chromium", "Hidden=true\n");

    using Icon = ApplicationIcon;
    // An Icon value that is an absolute path becomes a file, with its escapes decoded, and a plain
    // name becomes a theme name. The messages, notes and photos identifiers give fixed theme names
    // although no entry for them is installed.
    const std::pair<const char*, std::optional<Icon>> cases[] = {
        {"com.apple.finder", Icon::themeName("org.gnome.Nautilus")},
        {"com.apple.reminders", Icon::file("/opt/calendar/icon big.png")},
        {"com.apple.MobileSMS", Icon::themeName("com.quillon.Orvell.Messages")},
        {"com.apple.Notes", Icon::themeName("com.quillon.Orvell.Notes")},
        {"com.apple.Photos", Icon::themeName("com.quillon.Orvell.Photos")},
        {"com.google.Chrome", Icon::themeName("google-chrome")},
        {"com.apple.Safari", std::nullopt},
        {"com.brave.Browser", std::nullopt},      // a relative path names nothing
        {"org.chromium.Chromium", std::nullopt},  // hidden
        {"com.microsoft.edgemac", std::nullopt},  // not installed
        {"google-chrome", std::nullopt},          // a desktop id is no bundle identifier
        {"org.example.App", std::nullopt},
    };
    const FreedesktopWorkspace workspace(settings_);
    for (const auto& [identifier, icon] : cases) {
        EXPECT_EQ(workspace.icon(identifier), icon) << identifier;
    }

    // A list that names an entry outside the applications folders finds nothing.
    write("config/mimeapps.list",
          "[Default Applications]\ninode/directory=../../config/evil.desktop\n");
    write("config/evil.desktop", "[Desktop Entry]\nType=Application\nIcon=evil\n");
    // The workspace was built before the list was replaced and has already answered this
    // identifier with an icon. Getting nothing now requires icon() to read the lists at each call;
    // a result kept from earlier would fail here.
    EXPECT_EQ(workspace.icon("com.apple.finder"), std::nullopt);
}

TEST(FreedesktopWorkspaceSettingsTest, EnvironmentWithDefaults) {
    // The environment belongs to the whole process, so the values are saved first. An unset
    // variable is kept as nullopt, since restoring it as an empty string would not be the same.
    // The text is copied because setenv may invalidate what getenv returned.
    const std::map<std::string, std::optional<std::string>> saved = [] {
        std::map<std::string, std::optional<std::string>> out;
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME",
                                 "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"}) {
            const char* value = std::getenv(name);
            out[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        return out;
    }();
    setenv("HOME", "/home/ann", 1);
    // A relative path is ignored, so the result is the same as for an unset variable: .config
    // below HOME.
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    unsetenv("XDG_DATA_HOME");
    // Empty and relative parts are dropped one by one, leaving /etc/a and /etc/b in their order.
    setenv("XDG_CONFIG_DIRS", "/etc/a::relative:/etc/b", 1);
    // Set but empty counts as unset, so the two default data folders are expected.
    setenv("XDG_DATA_DIRS", "", 1);
    // Split at the colon and turned to lowercase, giving "ubuntu" and "gnome", the form used in
    // names such as gnome-mimeapps.list.
    setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    const auto settings = FreedesktopWorkspace::settingsFromEnvironment();
    // Restored before the expectations, so later tests in this process see the original
    // environment even when one of them fails.
    for (const auto& [name, value] : saved) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    EXPECT_EQ(settings.configHome, "/home/ann/.config");
    EXPECT_EQ(settings.dataHome, "/home/ann/.local/share");
    EXPECT_EQ(settings.configDirs, (std::vector<std::string>{"/etc/a", "/etc/b"}));
    EXPECT_EQ(settings.dataDirs, (std::vector<std::string>{"/usr/local/share", "/usr/share"}));
    EXPECT_EQ(settings.desktops, (std::vector<std::string>{"ubuntu", "gnome"}));
    EXPECT_EQ(settings.xdgSettingsProgram, "xdg-settings");
}

// Several ids can share one identifier, because distribution packages and sandboxed packages name
// their entries differently. An id the table does not know loses just its .desktop ending, as the
// last two rows show, and comes back as a name rather than as a failure.
TEST(FreedesktopWorkspaceSettingsTest, DesktopIdsMapToBrowserIdentifiers) {
    const std::pair<const char*, const char*> cases[] = {
        {"google-chrome.desktop", "com.google.Chrome"},
        {"google-chrome-beta.desktop", "com.google.Chrome.beta"},
        {"google-chrome-unstable.desktop", "com.google.Chrome.dev"},
        {"google-chrome-canary.desktop", "com.google.Chrome.canary"},
        {"chromium.desktop", "org.chromium.Chromium"},
        {"chromium-browser.desktop", "org.chromium.Chromium"},
        {"org.chromium.Chromium.desktop", "org.chromium.Chromium"},
        {"brave-browser.desktop", "com.brave.Browser"},
        {"com.brave.Browser.desktop", "com.brave.Browser"},
        {"microsoft-edge.desktop", "com.microsoft.edgemac"},
        {"com.microsoft.Edge.desktop", "com.microsoft.edgemac"},
        {"firefox.desktop", "firefox"},
        {"microsoft-edge-beta.desktop", "microsoft-edge-beta"},
    };
    for (const auto& [id, identifier] : cases) {
        EXPECT_EQ(FreedesktopWorkspace::identifierForDesktopId(id), identifier) << id;
    }
}

}  // namespace
}  // namespace orvell
