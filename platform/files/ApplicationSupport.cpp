#include "platform/files/ApplicationSupport.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace orvell {

namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

}  // namespace

std::filesystem::path homeFolder() {
    if (auto home = absoluteVariable("HOME")) {
        return *home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    throw std::runtime_error("This account has no home folder");
}

std::filesystem::path applicationSupportFolder() {
    if (auto folder = absoluteVariable("XDG_DATA_HOME")) {
        return *folder;
    }
    return homeFolder() / ".local" / "share";
}

std::filesystem::path userConfigFolder() {
    if (auto folder = absoluteVariable("XDG_CONFIG_HOME")) {
        return *folder;
    }
    return homeFolder() / ".config";
}

std::optional<std::filesystem::path> userRuntimeFolder() {
    return absoluteVariable("XDG_RUNTIME_DIR");
}

}  // namespace orvell
