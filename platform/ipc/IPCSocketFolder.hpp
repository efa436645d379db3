#pragma once

// Where services listen: one Unix socket per service name, "<service name>.sock", in a folder
// of mode 0700 owned by us: $XDG_RUNTIME_DIR/orvell, or $XDG_STATE_HOME/orvell/sockets
// (~/.local/state/orvell/sockets) when the runtime folder is not set or is not ours alone (see
// userRuntimeFolder); never a shared folder such as /tmp, where another user could make the
// folder first. Tests name a folder of their own.

#include <filesystem>
#include <string_view>

namespace orvell {

class IPCSocketFolder {
public:
    IPCSocketFolder() = delete;

    // The folder services use unless told otherwise.
    static std::filesystem::path standard();

    // Makes `folder` with mode 0700 when it is missing (with any missing parents, also 0700)
    // and checks it. Throws std::system_error when it can't be made or isn't ours.
    static void prepare(const std::filesystem::path& folder);

    // Checks `folder` without making it: a real folder, not a link, owned by our user, closed
    // to everyone else (a folder of ours with a wider mode is narrowed). Throws
    // std::system_error when it is missing or isn't ours.
    static void check(const std::filesystem::path& folder);

    // The socket of `serviceName` in `folder`. Throws std::invalid_argument for a service name
    // that is not letters, digits, dots and hyphens, or a path too long for a socket address.
    static std::filesystem::path socketPath(const std::filesystem::path& folder,
                                            std::string_view serviceName);
};

}  // namespace orvell
