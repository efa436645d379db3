#include "platform/ipc/PeerVerifier.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

#include "kit/protocol/xpc/OrvellIdentity.hpp"

namespace orvell {

namespace {

// The target of /proc/<pid>/exe: the executable the process runs, with " (deleted)" after it
// when that file has been removed or replaced since.
std::optional<std::filesystem::path> executableOf(pid_t pid) {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink(
        std::filesystem::path("/proc") / std::to_string(pid) / "exe", error);
    if (error || exe.empty()) {
        return std::nullopt;
    }
    return exe;
}

std::map<std::string, std::string, std::less<>> standardPrograms() {
    std::map<std::string, std::string, std::less<>> programs;
    for (std::string_view identifier : {
             OrvellIdentity::appBundleIdentifier,
             OrvellIdentity::messagesBundleIdentifier,
             OrvellIdentity::remindersBundleIdentifier,
             OrvellIdentity::notesBundleIdentifier,
             OrvellIdentity::photosBundleIdentifier,
             OrvellIdentity::browserBundleIdentifier,
             OrvellIdentity::filesBundleIdentifier,
             OrvellIdentity::safariExtensionBundleIdentifier,
         }) {
        if (auto program = OrvellIdentity::programName(identifier)) {
            programs.emplace(std::string(identifier), std::string(*program));
        }
    }
    return programs;
}

}  // namespace

std::optional<PeerCredentials> socketPeerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials || credentials.pid <= 0) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

std::filesystem::path currentProgramFolder() {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return self.parent_path();
}

std::shared_ptr<const PeerVerifier> PeerVerifier::standard() {
    static const std::shared_ptr<const PeerVerifier> verifier =
        std::make_shared<ProgramPeerVerifier>(standardPrograms(), currentProgramFolder(),
                                              ::geteuid());
    return verifier;
}

ProgramPeerVerifier::ProgramPeerVerifier(std::map<std::string, std::string, std::less<>> programs,
                                         std::filesystem::path programFolder, uid_t user)
    : programs_(std::move(programs)), programFolder_(std::move(programFolder)), user_(user) {}

bool ProgramPeerVerifier::verify(const PeerCredentials& peer,
                                 const PeerRequirement& requirement) const {
    if (peer.uid != user_) {
        return false;
    }
    const std::optional<std::filesystem::path> executable = executableOf(peer.pid);
    return executable && allows(peer.uid, *executable, requirement);
}

bool ProgramPeerVerifier::allows(uid_t peerUser, const std::filesystem::path& peerExecutable,
                                 const PeerRequirement& requirement) const {
    if (peerUser != user_ || programFolder_.empty() || !programFolder_.is_absolute() ||
        requirement.teamIdentifier != OrvellIdentity::teamIdentifier) {
        return false;
    }
    for (const std::string& identifier : requirement.identifiers) {
        auto program = programs_.find(identifier);
        if (program == programs_.end() || program->second.empty() ||
            program->second.find('/') != std::string::npos) {
            continue;
        }
        // The kernel reports the executable by its resolved path; a program installed as a
        // link elsewhere, a replaced file (" (deleted)") or a copy in another folder differs.
        if (peerExecutable == programFolder_ / program->second) {
            return true;
        }
    }
    return false;
}

}  // namespace orvell
