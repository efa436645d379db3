/*
 * Carries out desktop requests by handing an argument vector to a replaceable launcher. Links pass
 * a scheme check first, items go to the file manager with their folder as the fallback, and
 * applications are looked up by identifier and started from their entry's command. The default
 * launcher spawns the program without waiting for it to end, so its true means started, not
 * succeeded.
 */
#include "platform/workspace/Workspace.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/desktop/FreedesktopWorkspace.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/power/LogindBus.hpp"

extern char** environ;

namespace orvell {

namespace {

const Logger& workspaceLog() {
    static const Logger logger(std::string(OrvellIdentity::appBundleIdentifier), "workspace");
    return logger;
}

std::string lowerScheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    std::string scheme(url.substr(0, colon));
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

}  // namespace

bool Workspace::isOpenableURL(std::string_view url) {
    const std::string scheme = lowerScheme(url);
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

DesktopWorkspace::DesktopWorkspace(Launcher launcher)
    : DesktopWorkspace(Options{.launcher = std::move(launcher)}) {}

DesktopWorkspace::DesktopWorkspace(Options options) : options_(std::move(options)) {
    // Calling an empty std::function throws, so the default is filled in here once for every later
    // call.
    if (!options_.launcher) {
        options_.launcher = &DesktopWorkspace::spawnDetached;
    }
}

bool DesktopWorkspace::openURL(std::string_view url) {
    if (!isOpenableURL(url)) {
        workspaceLog().info("Not opening a link with the scheme %{public}s", lowerScheme(url));
        return false;
    }
    return options_.launcher({"xdg-open", std::string(url)});
}

bool DesktopWorkspace::openFolder(const std::filesystem::path& folder) {
    return options_.launcher({"xdg-open", folder.string()});
}

std::string DesktopWorkspace::fileURI(const std::filesystem::path& absolutePath) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char ch : absolutePath.native()) {
        // Without the cast a byte from 0x80 up could be negative and index outside kHex. A space,
        // 0x20, becomes "%20".
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
            uri.push_back(ch);
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 0x0f]);
        }
    }
    return uri;
}

bool DesktopWorkspace::reveal(const std::filesystem::path& item) {
    const std::string& path = item.native();
    // Relative paths and control characters are turned away before the bus or the fallback sees
    // them; bytes from 0x80 up pass, so UTF-8 names get through.
    if (path.empty() || path.front() != '/' || std::any_of(path.begin(), path.end(), [](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return c < 0x20 || c == 0x7f;
        })) {
        return false;
    }
    if (FileManagerBus::showItems({fileURI(item)}, options_.sessionBus,
                                  options_.fileManagerTimeout) == 0) {
        return true;
    }
    // Without a file manager that selects, the folder is the nearest thing.
    return openFolder(item.parent_path());
}

bool DesktopWorkspace::openApplication(std::string_view bundleIdentifier) {
    if (options_.applications == nullptr) {
        return false;
    }
    const std::optional<FreedesktopWorkspace::ApplicationEntry> entry =
        options_.applications->application(bundleIdentifier);
    if (!entry) {
        return false;
    }
    // An entry without a command and one whose command can't be split both end as nullopt and
    // share the error path below.
    const std::optional<std::vector<std::string>> arguments =
        entry->exec ? FreedesktopWorkspace::execArguments(*entry->exec) : std::nullopt;
    if (!arguments || !options_.launcher(*arguments)) {
        workspaceLog().error("Couldn't start %{public}s", std::string(bundleIdentifier));
        return false;
    }
    return true;
}

bool DesktopWorkspace::spawnDetached(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        return false;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // argv borrows the strings' buffers, which `arguments` keeps alive through the spawn call.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for a name without a slash and reports failure by returning an
    // error number, not -1.
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    // Reaped in the background so that no zombie is left.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return true;
}

}  // namespace orvell
