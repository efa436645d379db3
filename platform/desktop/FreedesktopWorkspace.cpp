/*
 * Answers which desktop entry opens a URL or belongs to a bundle identifier, and turns an entry's
 * text into an identifier, a name, an icon or an argument list. applicationToOpen and application
 * both rely on installedEntry, which turns an entry id into a readable path; defaultHandler feeds
 * it ids from the mimeapps.list files, askXdgSettings the output of a child process. bundle and
 * application then read the entry through readSmallFile and keyFileValue, and execArguments takes
 * the Exec value as application returns it. Nothing is cached, so a repeated question reads the
 * files again. A lookup that fails gives nullopt.
 */
#include "platform/desktop/FreedesktopWorkspace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "kit/protocol/setup/URLParts.hpp"

extern char** environ;

namespace orvell {

namespace {

// 1048576 bytes. A file of exactly this size is still read; one byte more and readSmallFile
// refuses the whole file instead of cutting it short.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// Checked before each read of at most 512 bytes, so runProgram holds 4608 bytes at the most. A
// program that writes more than the limit is killed and its output dropped.
constexpr std::size_t kMaxProgramOutput = 4096;

// The result is a view into the caller's text, so that text has to outlive it.
std::string_view trimmed(std::string_view text) {
    // std::isspace is undefined for negative values, which a plain char of a UTF-8 text can have;
    // hence the cast.
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Parts are trimmed and empty ones dropped, so "a; ;b;" gives "a" and "b", and a closing separator
// adds nothing.
std::vector<std::string> splitList(std::string_view text, char separator) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        // Without another separator `end` is npos, and substr then takes all that is left.
        const std::string_view part = trimmed(text.substr(0, end));
        if (!part.empty()) {
            out.emplace_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return out;
}

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 4096> buffer{};
    // The last, partly filled read sets the stream's fail state, yet its bytes count: a file of
    // 5000 bytes comes as 4096 and then 904, and gcount() is what keeps the 904.
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxFileBytes) {
            return std::nullopt;
        }
    }
    // The loop also ends on a read error; bad() tells that from the end of the file, so half a
    // file is never taken for a whole one.
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

// The value of the first `key` in the `[group]` of a desktop-entry style key file.
std::optional<std::string> keyFileValue(std::string_view text, std::string_view group,
                                        std::string_view key) {
    bool inGroup = false;
    std::istringstream lines{std::string(text)};
    for (std::string raw; std::getline(lines, raw);) {
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // The whole line has to be the header: "[Desktop Entry]" is 13 + 2 characters. Any
            // other header switches the group off, so a key of a later action group is not taken
            // for the entry's own.
            inGroup = line.size() == group.size() + 2 && line.back() == ']' &&
                      line.substr(1, group.size()) == group;
            continue;
        }
        const std::size_t equals = line.find('=');
        // The key must match exactly, so "Name[de]" does not answer for "Name". The split is at
        // the first '=', which lets a value contain more of them.
        if (inGroup && equals != std::string_view::npos && trimmed(line.substr(0, equals)) == key) {
            return std::string(trimmed(line.substr(equals + 1)));
        }
    }
    return std::nullopt;
}

// The escapes of a desktop entry's string values.
std::string unescaped(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        switch (value[++i]) {
            case 's':
                out.push_back(' ');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            default:
                // An unknown escape loses its backslash, so "\;" becomes ";". unescapedStrictly
                // differs here: it keeps both characters.
                out.push_back(value[i]);
        }
    }
    return out;
}

// The escapes of a string value and nothing else: any other backslash stays, for the quoting
// rules of "Exec" that come after.
std::string unescapedStrictly(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // At the end of the text the NUL matches no case below, so a last backslash stays as it
        // is.
        const char next = i + 1 < value.size() ? value[i + 1] : '\0';
        // Zero means that no escape was found; no escape yields a NUL, so the two cannot be
        // confused.
        char escaped = 0;
        if (value[i] == '\\') {
            switch (next) {
                case 's':
                    escaped = ' ';
                    break;
                case 'n':
                    escaped = '\n';
                    break;
                case 't':
                    escaped = '\t';
                    break;
                case 'r':
                    escaped = '\r';
                    break;
                // Exec has two layers of escapes: four backslashes in the file become two here,
                // and the quoting rules in execArguments make one of them.
                case '\\':
                    escaped = '\\';
                    break;
                default:
                    break;
            }
        }
        if (escaped == 0) {
            out.push_back(value[i]);
        } else {
            out.push_back(escaped);
            // Skips the escaped character, so that the second backslash of "\\s" cannot start an
            // escape of its own: the result is "\s", not a space.
            ++i;
        }
    }
    return out;
}

// A desktop entry id is a plain file name ending in ".desktop": it never names another folder.
bool isDesktopId(std::string_view id) {
    constexpr std::string_view suffix = ".desktop";
    // Something has to stand before the suffix, so ".desktop" alone is refused, as is any name
    // with a leading dot.
    if (id.size() <= suffix.size() || id.size() > 255 || !id.ends_with(suffix) ||
        id.front() == '.') {
        return false;
    }
    for (const char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        // The id is later pasted into a path, where a slash would lead out of the "applications"
        // folder and a NUL would cut the path short. A newline is refused too, so an answer of
        // several lines from a program is no id. Bytes from 0x80 up pass, which lets UTF-8 names
        // through.
        if (c < 0x20 || c == 0x7f || ch == '/' || ch == '\\') {
            return false;
        }
    }
    return true;
}

bool isAbsolute(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The id must already be known to end in ".desktop": the last eight characters are cut off without
// a look, and with a shorter text the subtraction would wrap around.
std::string stem(std::string_view desktopId) {
    return std::string(desktopId.substr(0, desktopId.size() - std::string_view(".desktop").size()));
}

// Runs `argv` directly (no shell) with stdin and stderr on /dev/null and answers what it wrote
// on stdout when it exits with status 0 within the time limit; a program that runs longer is
// killed.
std::optional<std::string> runProgram(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeLimit) {
    std::array<int, 2> fds{};
    // Close-on-exec keeps both pipe ends out of the child; only the copy that dup2 puts on its
    // stdout survives, because duplicating clears the flag.
    if (pipe2(fds.data(), O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers refer to the strings of `argv`, which has to stay unchanged until the spawn is
    // done. It needs at least one element, the program itself, since args[0] is used as its name.
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns its error instead of setting errno. A program name without a slash is
    // looked up on PATH.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end has to go before reading starts: while it is open, read would
    // never report the end of the output.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return std::nullopt;
    }

    std::string output;
    bool complete = false;
    // One deadline for the whole output, on a clock that does not jump when the system time is
    // set.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    while (output.size() <= kMaxProgramOutput) {
        // Worked out anew in every round, so neither signals nor a program that writes a little at
        // a time can stretch the limit. Less than a millisecond left rounds down to 0 and ends the
        // loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Zero is a timeout and a negative value a failed poll; both leave `complete` false.
        if (ready <= 0) {
            break;
        }
        std::array<char, 512> buffer{};
        const ssize_t n = read(fds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Only the end of the output makes it complete; a read error does not.
            complete = n == 0;
            break;
        }
        output.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // Has to come before waitpid, which would otherwise wait for a program that is still running
    // or is blocked on writing.
    if (!complete) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    // The child is waited for in every case, killed or not, so no zombie is left behind.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

// Distribution packages and their sandboxed (reverse-domain) packages.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kKnownDesktopIds{{
    {"google-chrome", "com.google.Chrome"},
    {"com.google.Chrome", "com.google.Chrome"},
    {"google-chrome-beta", "com.google.Chrome.beta"},
    {"google-chrome-unstable", "com.google.Chrome.dev"},
    {"google-chrome-canary", "com.google.Chrome.canary"},
    {"chromium", "org.chromium.Chromium"},
    {"chromium-browser", "org.chromium.Chromium"},
    {"org.chromium.Chromium", "org.chromium.Chromium"},
    {"brave-browser", "com.brave.Browser"},
    {"com.brave.Browser", "com.brave.Browser"},
    {"microsoft-edge", "com.microsoft.edgemac"},
    {"com.microsoft.Edge", "com.microsoft.edgemac"},
}};

// The icons of the stand-ins of applications that have no desktop entry of their own.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kStandInIcons{{
    {"com.apple.MobileSMS", "com.quillon.Orvell.Messages"},
    {"com.apple.Notes", "com.quillon.Orvell.Notes"},
    {"com.apple.Photos", "com.quillon.Orvell.Photos"},
}};

// Applications whose place a desktop's default handler of a type takes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kHandlerOfType{{
    {"com.apple.finder", "inode/directory"},
    {"com.apple.reminders", "text/calendar"},
}};

bool hasControlCharacter(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// Unset and empty variables both come out as an empty string, so callers treat them alike.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Relative entries are dropped one by one, and the fallback steps in only when nothing is left:
// "rel:/opt/share" gives "/opt/share" alone, while "rel" gives the fallback.
std::vector<std::string> absolutePaths(const std::string& list, std::vector<std::string> fallback) {
    std::vector<std::string> out;
    for (std::string& path : splitList(list, ':')) {
        if (isAbsolute(path)) {
            out.push_back(std::move(path));
        }
    }
    return out.empty() ? fallback : out;
}

}  // namespace

FreedesktopWorkspace::Settings FreedesktopWorkspace::settingsFromEnvironment() {
    std::string home = environmentValue("HOME");
    if (home.empty()) {
        // The record lives in storage that a later lookup may overwrite, so the folder is copied
        // at once.
        if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir != nullptr) {
            home = user->pw_dir;
        }
    }
    Settings settings;
    settings.configHome = environmentValue("XDG_CONFIG_HOME");
    // A relative path is treated like an unset variable; an empty string is not absolute either,
    // so one test covers both.
    if (!isAbsolute(settings.configHome)) {
        settings.configHome = home + "/.config";
    }
    settings.dataHome = environmentValue("XDG_DATA_HOME");
    if (!isAbsolute(settings.dataHome)) {
        settings.dataHome = home + "/.local/share";
    }
    settings.configDirs = absolutePaths(environmentValue("XDG_CONFIG_DIRS"), {"/etc/xdg"});
    settings.dataDirs =
        absolutePaths(environmentValue("XDG_DATA_DIRS"), {"/usr/local/share", "/usr/share"});
    for (const std::string& desktop : splitList(environmentValue("XDG_CURRENT_DESKTOP"), ':')) {
        // The order is kept, since it ranks the lists in defaultHandler: "ubuntu:GNOME" becomes
        // "ubuntu", "gnome", and these become the start of file names such as
        // "gnome-mimeapps.list".
        settings.desktops.push_back(lowerASCII(desktop));
    }
    return settings;
}

std::string FreedesktopWorkspace::identifierForDesktopId(std::string_view desktopId) {
    // The suffix is optional: "google-chrome.desktop" and "google-chrome" both give
    // "com.google.Chrome". An id outside the table, such as "firefox.desktop", gives its own stem.
    const std::string name =
        desktopId.ends_with(".desktop") ? stem(desktopId) : std::string(desktopId);
    for (const auto& [id, identifier] : kKnownDesktopIds) {
        if (id == name) {
            return std::string(identifier);
        }
    }
    return name;
}

std::optional<std::string> FreedesktopWorkspace::installedEntry(std::string_view desktopId) const {
    // Ids come from list files and from a program's output, so they are checked before they become
    // part of a path.
    if (!isDesktopId(desktopId)) {
        return std::nullopt;
    }
    // The user's folder is searched first, so an entry there takes the place of a system-wide one
    // with the same id.
    std::vector<std::string> folders{settings_.dataHome};
    folders.insert(folders.end(), settings_.dataDirs.begin(), settings_.dataDirs.end());
    for (const std::string& folder : folders) {
        if (!isAbsolute(folder)) {
            continue;
        }
        std::string path = folder + "/applications/" + std::string(desktopId);
        // Only readability counts here, not what the entry says: a user's copy marked Hidden still
        // wins over the system's, and bundle or application then answers none for it.
        if (access(path.c_str(), R_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

std::optional<std::string> FreedesktopWorkspace::askXdgSettings() const {
    if (!settings_.xdgSettingsProgram || settings_.xdgSettingsProgram->empty()) {
        return std::nullopt;
    }
    const auto output = runProgram({*settings_.xdgSettingsProgram, "get", "default-web-browser"},
                                   settings_.programTimeLimit);
    if (!output) {
        return std::nullopt;
    }
    // The output normally ends in a newline, hence the trimming. An empty answer or an id that is
    // not installed gives none.
    return installedEntry(trimmed(*output));
}

std::optional<std::string> FreedesktopWorkspace::defaultHandler(std::string_view mimeType) const {
    // The lists in the order the freedesktop association rules give them, desktop-specific ones
    // first in each folder.
    std::vector<std::string> lists;
    // For the desktops "ubuntu" and "gnome", one folder adds ubuntu-mimeapps.list,
    // gnome-mimeapps.list and mimeapps.list, in that order.
    const auto addFolder = [&](const std::string& folder) {
        if (!isAbsolute(folder)) {
            return;
        }
        for (const std::string& desktop : settings_.desktops) {
            lists.push_back(folder + "/" + desktop + "-mimeapps.list");
        }
        lists.push_back(folder + "/mimeapps.list");
    };
    addFolder(settings_.configHome);
    for (const std::string& folder : settings_.configDirs) {
        addFolder(folder);
    }
    // In the data folders the lists lie beside the entries, under "applications"; in the config
    // folders they lie at the top.
    addFolder(settings_.dataHome + "/applications");
    for (const std::string& folder : settings_.dataDirs) {
        addFolder(folder + "/applications");
    }

    for (const std::string& list : lists) {
        const auto text = readSmallFile(list);
        if (!text) {
            continue;
        }
        // The key is compared letter by letter, so `mimeType` has to arrive in lower case;
        // applicationToOpen sees to that for schemes.
        const auto handlers = keyFileValue(*text, "Default Applications", mimeType);
        if (!handlers) {
            continue;
        }
        // An id that is not installed is passed over: "gone.desktop;firefox.desktop;" gives the
        // path of the second. When none of a list's ids is installed, the search goes on with the
        // next list.
        for (const std::string& id : splitList(*handlers, ';')) {
            if (auto entry = installedEntry(id)) {
                return entry;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> FreedesktopWorkspace::applicationToOpen(std::string_view url) const {
    const auto parts = URLParts::absolute(url);
    if (!parts) {
        return std::nullopt;
    }
    const std::string scheme = lowerASCII(parts->scheme);
    if (auto handler = defaultHandler("x-scheme-handler/" + scheme)) {
        return handler;
    }
    // The program is asked for the default web browser, which says nothing about other schemes; a
    // "mailto" link without a handler ends with none.
    if (scheme == "http" || scheme == "https") {
        return askXdgSettings();
    }
    return std::nullopt;
}

std::optional<ApplicationBundle> FreedesktopWorkspace::bundle(std::string_view location) const {
    const std::string path(location);
    const std::size_t slash = path.rfind('/');
    // A view into the local `path`, so it stays valid for the whole method.
    // "/usr/share/applications/firefox.desktop" gives "firefox.desktop"; a location without a
    // slash is taken whole.
    const std::string_view desktopId =
        std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (!isDesktopId(desktopId)) {
        return std::nullopt;
    }
    const auto text = readSmallFile(path);
    if (!text) {
        return std::nullopt;
    }
    constexpr std::string_view group = "Desktop Entry";
    // A missing key is unequal to any text, so the two tests treat it differently: an entry
    // without "Type" is refused, one without "Hidden" is accepted.
    if (keyFileValue(*text, group, "Type") != "Application" ||
        keyFileValue(*text, group, "Hidden") == "true") {
        return std::nullopt;
    }
    ApplicationBundle bundle;
    bundle.identifier = identifierForDesktopId(desktopId);
    if (const auto name = keyFileValue(*text, group, "Name")) {
        bundle.displayName = unescaped(*name);
    }
    return bundle;
}

std::optional<FreedesktopWorkspace::ApplicationEntry> FreedesktopWorkspace::application(
    std::string_view bundleIdentifier) const {
    std::optional<std::string> path;
    // For these identifiers the person's own choice of handler decides, so the path comes from the
    // mimeapps.list files and not from a fixed entry id.
    for (const auto& [identifier, mimeType] : kHandlerOfType) {
        if (identifier == bundleIdentifier) {
            path = defaultHandler(mimeType);
        }
    }
    for (const auto& [id, identifier] : kKnownDesktopIds) {
        // The first installed id in table order wins: for "com.google.Chrome" that is
        // google-chrome.desktop, and com.google.Chrome.desktop only when the former is not there.
        if (!path && identifier == bundleIdentifier) {
            path = installedEntry(std::string(id) + ".desktop");
        }
    }
    if (!path) {
        return std::nullopt;
    }
    const auto text = readSmallFile(*path);
    constexpr std::string_view group = "Desktop Entry";
    if (!text || keyFileValue(*text, group, "Type") != "Application" ||
        keyFileValue(*text, group, "Hidden") == "true") {
        return std::nullopt;
    }
    ApplicationEntry entry;
    entry.path = *path;
    // Left as written, because execArguments undoes the escapes itself; undoing them here as well
    // would eat one layer of backslashes too many.
    entry.exec = keyFileValue(*text, group, "Exec");
    if (const auto icon = keyFileValue(*text, group, "Icon")) {
        entry.icon = unescaped(*icon);
    }
    return entry;
}

std::optional<ApplicationIcon> FreedesktopWorkspace::icon(std::string_view bundleIdentifier) const {
    for (const auto& [identifier, name] : kStandInIcons) {
        if (identifier == bundleIdentifier) {
            return ApplicationIcon::themeName(std::string(name));
        }
    }
    const auto entry = application(bundleIdentifier);
    // Unescaping may have turned "\n" or "\t" into real control characters; neither a path nor a
    // theme name with one is passed on.
    if (!entry || !entry->icon || entry->icon->empty() || hasControlCharacter(*entry->icon)) {
        return std::nullopt;
    }
    if (isAbsolute(*entry->icon)) {
        return ApplicationIcon::file(*entry->icon);
    }
    // A theme name never names a folder; a relative path has no defined meaning.
    if (entry->icon->find('/') != std::string::npos) {
        return std::nullopt;
    }
    return ApplicationIcon::themeName(*entry->icon);
}

// Walks the line once, collecting one argument in `current` until an unquoted space. The value env
// A="b c" app %U gives "env", "A=b c" and "app": the quotes join the text before them, and the
// field code leaves nothing.
std::optional<std::vector<std::string>> FreedesktopWorkspace::execArguments(std::string_view exec) {
    // The value is a string: its escapes go first. The quoting rules apply to the result.
    const std::string line = unescapedStrictly(exec);
    constexpr std::string_view reserved = "\t\n\"'\\><~|&;$*?#()`";
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;  // a quoted argument stays, even when empty
    // The field codes of files, links, the icon, the name and the entry's location: nothing is
    // opened with the application, so they all drop out; the deprecated ones too.
    constexpr std::string_view dropped = "fFuUickdDnNvm";
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            // A pair of quotes leaves an empty argument, while a lone %U or a run of spaces leaves
            // none. "--file=%f" stays as "--file=".
            if (inArgument && (quoted || !current.empty())) {
                arguments.push_back(std::move(current));
            }
            // A moved-from string has unspecified contents, so it is emptied before the next
            // argument starts.
            current.clear();
            inArgument = false;
            quoted = false;
            continue;
        }
        if (c == '"') {
            // A quoted stretch: a double quote, backquote, dollar sign or backslash in it comes
            // with a backslash before it.
            inArgument = true;
            quoted = true;
            bool closed = false;
            // Starts after the opening quote. On success `i` rests on the closing one, and the
            // outer loop's own step moves past it.
            for (++i; i < line.size(); ++i) {
                const char q = line[i];
                if (q == '"') {
                    closed = true;
                    break;
                }
                if (q == '\\') {
                    // Only these four may follow a backslash: "\$HOME" in quotes gives the plain
                    // text $HOME, while "\x" refuses the whole value.
                    if (i + 1 == line.size() ||
                        std::string_view("\"`$\\").find(line[i + 1]) == std::string_view::npos) {
                        return std::nullopt;
                    }
                    current.push_back(line[++i]);
                    continue;
                }
                if (q == '%') {
                    // No field code inside quotes: only a literal percent sign.
                    if (i + 1 == line.size() || line[i + 1] != '%') {
                        return std::nullopt;
                    }
                    // Skips the second percent sign while `q` still holds the first, so "100%%"
                    // becomes "100%".
                    ++i;
                }
                if (static_cast<unsigned char>(q) < 0x20 || q == 0x7f) {
                    return std::nullopt;
                }
                current.push_back(q);
            }
            if (!closed) {
                return std::nullopt;
            }
            // The closing quote does not end the argument, only a space does: "a b"c is the single
            // argument `a bc`.
            continue;
        }
        if (c == '%') {
            if (i + 1 == line.size()) {
                return std::nullopt;
            }
            const char code = line[++i];
            if (code == '%') {
                current.push_back('%');
                inArgument = true;
            } else if (dropped.find(code) == std::string_view::npos) {
                return std::nullopt;  // a field code we don't know
            } else {
                // Marks the place without adding text, so an argument made of field codes alone
                // disappears at the next space.
                inArgument = true;
            }
            continue;
        }
        // The cast matters: as signed chars the bytes of UTF-8 text would be negative and count as
        // control characters.
        if (reserved.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 ||
            c == 0x7f) {
            return std::nullopt;  // a character a shell would read, outside quotes
        }
        current.push_back(c);
        inArgument = true;
    }
    // The last argument has no space after it, so it is stored here under the same rule as the
    // others.
    if (inArgument && (quoted || !current.empty())) {
        arguments.push_back(std::move(current));
    }
    // The program: a full path, or a name looked up on PATH; never a path relative to wherever
    // this process happens to be.
    if (arguments.empty() || arguments.front().empty() ||
        (arguments.front().front() != '/' && arguments.front().find('/') != std::string::npos)) {
        return std::nullopt;
    }
    return arguments;
}

}  // namespace orvell
