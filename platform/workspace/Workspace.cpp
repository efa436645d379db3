#include "platform/workspace/Workspace.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/logging/Logger.hpp"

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
    : launcher_(launcher ? std::move(launcher) : Launcher(&DesktopWorkspace::spawnDetached)) {}

bool DesktopWorkspace::openURL(std::string_view url) {
    if (!isOpenableURL(url)) {
        workspaceLog().info("Not opening a link with the scheme %{public}s", lowerScheme(url));
        return false;
    }
    return launcher_({"xdg-open", std::string(url)});
}

bool DesktopWorkspace::openFolder(const std::filesystem::path& folder) {
    return launcher_({"xdg-open", folder.string()});
}

bool DesktopWorkspace::reveal(const std::filesystem::path& item) {
    return openFolder(item.parent_path());
}

bool DesktopWorkspace::openApplication(std::string_view) {
    return false;
}

bool DesktopWorkspace::spawnDetached(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        return false;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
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
