#pragma once

// The check that stands in for code signatures on connections: the process that wrote the
// bytes at the other end must run as our own user, in our own mount and user namespaces, and
// run the very program file (device and inode) that one of the requirement's identifiers names
// in our own program folder.
//
// Connections always check; tests give them a verifier of their own (a table of their own
// programs) instead of the standard one.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kit/protocol/xpc/CodeSigningRequirement.hpp"

namespace orvell {

// The process at the other end of a socket, as the system reports it.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    bool operator==(const PeerCredentials&) const = default;
};

// A file by what it is rather than where: its device and inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FileIdentity&) const = default;

    // The file at `path` (links followed), or none.
    static std::optional<FileIdentity> of(const std::filesystem::path& path);
};

// A running process seen through its /proc folder, opened once. The open folder keeps naming
// that one process: once it has exited, every question answers none, even when its pid has
// been given to another process since.
class PeerProcess {
public:
    // None when there is no such process (or no /proc).
    static std::optional<PeerProcess> open(pid_t pid);

    PeerProcess(PeerProcess&& other) noexcept;
    PeerProcess& operator=(PeerProcess&& other) noexcept;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess();

    pid_t pid() const { return pid_; }
    // When the process started, in clock ticks after boot (field 22 of its stat file).
    std::uint64_t startTime() const { return startTime_; }

    // The file the process runs now; none once it has exited.
    std::optional<FileIdentity> executable() const;
    // Whether the program file it runs has been removed or replaced since it started.
    bool executableIsDeleted() const;
    // Whether it shares our mount and user namespaces.
    bool sharesOurNamespaces() const;

private:
    PeerProcess(int folder, pid_t pid, std::uint64_t startTime)
        : folder_(folder), pid_(pid), startTime_(startTime) {}

    int folder_ = -1;
    pid_t pid_ = 0;
    std::uint64_t startTime_ = 0;
};

// The credentials of the peer of a connected Unix socket, or none.
std::optional<PeerCredentials> socketPeerCredentials(int socket);

// The folder that holds the running program (the folder of /proc/self/exe).
std::filesystem::path currentProgramFolder();

class PeerVerifier {
public:
    virtual ~PeerVerifier() = default;

    // True when the process behind `peer` satisfies `requirement`.
    virtual bool verify(const PeerCredentials& peer, const PeerRequirement& requirement) const = 0;

    // The standard verifier: OrvellIdentity's programs beside the running program, our
    // effective user.
    static std::shared_ptr<const PeerVerifier> standard();
};

class ProgramPeerVerifier final : public PeerVerifier {
public:
    // `programs` maps signing identifiers to program file names in `programFolder`; a peer must
    // run as `user`.
    ProgramPeerVerifier(std::map<std::string, std::string, std::less<>> programs,
                        std::filesystem::path programFolder, uid_t user);

    bool verify(const PeerCredentials& peer, const PeerRequirement& requirement) const override;

    // The decision itself, on a peer's user and the program file it runs (compared by
    // identity, so a link to an allowed program passes and a copy does not; a path ending in
    // " (deleted)", as the system shows a replaced program, never passes).
    bool allows(uid_t peerUser, const std::filesystem::path& peerExecutable,
                const PeerRequirement& requirement) const;
    bool allows(uid_t peerUser, const FileIdentity& peerExecutable,
                const PeerRequirement& requirement) const;

private:
    std::map<std::string, std::string, std::less<>> programs_;
    std::filesystem::path programFolder_;
    uid_t user_;
};

}  // namespace orvell
