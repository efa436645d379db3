/*
 * Decides whether the process at the other end of a socket may talk to us. The kernel's
 * credentials give a pid and user; verify() opens that pid's /proc folder, checks its namespaces
 * and program file through the one open descriptor, and passes the file's identity to allows(),
 * which compares it with the programs in our own folder. Whatever can't be read counts as a
 * refusal.
 */
#include "platform/ipc/PeerVerifier.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "kit/protocol/xpc/OrvellIdentity.hpp"

namespace orvell {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// Looks `name` up relative to the open folder. With flags 0 links are followed, so "exe" yields
// the identity of the program file and "ns/mnt" that of the namespace, not of the link.
std::optional<FileIdentity> identityAt(int folder, const char* name) {
    struct stat info {};
    if (::fstatat(folder, name, &info, 0) != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

// The namespaces of our own process, read once.
const std::optional<FileIdentity>& ourNamespace(bool mount) {
    static const std::optional<FileIdentity> mountNamespace = FileIdentity::of("/proc/self/ns/mnt");
    static const std::optional<FileIdentity> userNamespace = FileIdentity::of("/proc/self/ns/user");
    return mount ? mountNamespace : userNamespace;
}

// Field 22 of a stat file: the start time. The program name (field 2) sits in parentheses and
// may itself hold spaces and parentheses, so fields are counted after its last ')'.
std::optional<std::uint64_t> startTimeIn(std::string_view stat) {
    // For "7 (a) b) S 1 ..." the last ')' is the one before S, so the first word read below is
    // field 3.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::istringstream fields{std::string(stat.substr(close + 1))};
    std::string field;
    // Twenty reads, fields 3 to 22; each overwrites the last, which leaves field 22 in `field`.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
        // An identifier without a program name gets no entry, so a requirement naming it finds
        // nothing to match.
        if (auto program = OrvellIdentity::programName(identifier)) {
            programs.emplace(std::string(identifier), std::string(*program));
        }
    }
    return programs;
}

}  // namespace

std::optional<FileIdentity> FileIdentity::of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

std::optional<PeerProcess> PeerProcess::open(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::string path = "/proc/" + std::to_string(pid);
    // O_PATH is enough for the lookups made relative to this folder, and O_CLOEXEC keeps the
    // descriptor out of programs we start.
    const int folder = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return std::nullopt;
    }
    // The object owns the descriptor from here on, with the start time still 0, so each early
    // return below closes it through the destructor.
    PeerProcess process(folder, pid, 0);
    const int statFile = ::openat(folder, "stat", O_RDONLY | O_CLOEXEC);
    if (statFile < 0) {
        return std::nullopt;
    }
    char buffer[1024];
    // Only the fields up to 22 matter, so whatever lies beyond the buffer may be cut off.
    const ssize_t count = ::read(statFile, buffer, sizeof buffer);
    ::close(statFile);
    if (count <= 0) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> start =
        startTimeIn(std::string_view(buffer, static_cast<std::size_t>(count)));
    if (!start) {
        return std::nullopt;
    }
    process.startTime_ = *start;
    return process;
}

// The source is left with -1, so the descriptor is closed by one owner only; its pid and start
// time stay readable.
PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)), pid_(other.pid_), startTime_(other.startTime_) {}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
    // Without this test, assigning an object to itself would close its folder and then keep the
    // closed descriptor's number.
    if (this != &other) {
        if (folder_ >= 0) {
            ::close(folder_);
        }
        folder_ = std::exchange(other.folder_, -1);
        pid_ = other.pid_;
        startTime_ = other.startTime_;
    }
    return *this;
}

PeerProcess::~PeerProcess() {
    if (folder_ >= 0) {
        ::close(folder_);
    }
}

std::optional<FileIdentity> PeerProcess::executable() const {
    return identityAt(folder_, "exe");
}

bool PeerProcess::executableIsDeleted() const {
    char target[4096];
    const ssize_t length = ::readlinkat(folder_, "exe", target, sizeof target);
    // A failed read, as for a process that has exited, counts as deleted. So does a full buffer,
    // because the target may have been cut short and lost its suffix.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return true;
    }
    return std::string_view(target, static_cast<std::size_t>(length)).ends_with(kDeleted);
}

bool PeerProcess::sharesOurNamespaces() const {
    const std::optional<FileIdentity> mount = identityAt(folder_, "ns/mnt");
    const std::optional<FileIdentity> user = identityAt(folder_, "ns/user");
    // Both of the peer's identities must be present before comparing: two empty optionals are
    // equal, so two failed reads would otherwise look like a shared namespace.
    return mount && user && mount == ourNamespace(true) && user == ourNamespace(false);
}

std::optional<PeerCredentials> socketPeerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel fills these in, not the peer. A pid of 0 stands for a process that our pid
    // namespace can't see, and it couldn't be looked up in /proc.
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
        // The empty path makes allows() refuse every peer, as it requires an absolute program
        // folder.
        return {};
    }
    return self.parent_path();
}

std::shared_ptr<const PeerVerifier> PeerVerifier::standard() {
    // Built on the first call and shared after that, so the program folder and effective user are
    // those of that moment; a later change of user isn't noticed.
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
    // The user is compared before /proc is touched; allows() repeats the test for callers that
    // reach it directly.
    if (peer.uid != user_) {
        return false;
    }
    // One PeerProcess serves all the questions, so the answers concern a single process even if it
    // exits and its pid is reused between them.
    const std::optional<PeerProcess> process = PeerProcess::open(peer.pid);
    if (!process || !process->sharesOurNamespaces() || process->executableIsDeleted()) {
        return false;
    }
    // This can still be empty when the process exits after the checks above, and the peer is then
    // refused.
    const std::optional<FileIdentity> executable = process->executable();
    return executable && allows(peer.uid, *executable, requirement);
}

bool ProgramPeerVerifier::allows(uid_t peerUser, const std::filesystem::path& peerExecutable,
                                 const PeerRequirement& requirement) const {
    // Tested before the lookup, since a file whose real name ends this way could exist and would
    // otherwise be found.
    if (std::string_view(peerExecutable.native()).ends_with(kDeleted)) {
        return false;
    }
    const std::optional<FileIdentity> identity = FileIdentity::of(peerExecutable);
    return identity && allows(peerUser, *identity, requirement);
}

bool ProgramPeerVerifier::allows(uid_t peerUser, const FileIdentity& peerExecutable,
                                 const PeerRequirement& requirement) const {
    // These conditions don't depend on the identifiers, so failing one refuses the peer whatever
    // the list holds. An empty list is refused too, by falling through the loop.
    if (peerUser != user_ || programFolder_.empty() || !programFolder_.is_absolute() ||
        requirement.teamIdentifier != OrvellIdentity::teamIdentifier) {
        return false;
    }
    for (const std::string& identifier : requirement.identifiers) {
        auto program = programs_.find(identifier);
        // Only a plain file name is accepted, which keeps the joined path directly inside our
        // folder: "../other" is skipped for its slash. Skipping moves on to the next identifier,
        // and one match is enough.
        if (program == programs_.end() || program->second.empty() ||
            program->second.find('/') != std::string::npos || program->second == "." ||
            program->second == "..") {
            continue;
        }
        // The same file as the program in our folder: a copy elsewhere, a replaced program or
        // another file mounted over the path in another mount namespace differs.
        if (FileIdentity::of(programFolder_ / program->second) == peerExecutable) {
            return true;
        }
    }
    return false;
}

}  // namespace orvell
