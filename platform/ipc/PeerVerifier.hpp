#pragma once

// The check that stands in for code signatures on connections: before a connection reads any
// message, the process at the other end must run as our own user and be the program that one
// of the requirement's identifiers names, installed in our own program folder.
//
// Connections always check; tests give them a verifier of their own (a table of their own
// programs) instead of the standard one.

#include <sys/types.h>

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

    // The decision itself, on a peer's user and executable path.
    bool allows(uid_t peerUser, const std::filesystem::path& peerExecutable,
                const PeerRequirement& requirement) const;

private:
    std::map<std::string, std::string, std::less<>> programs_;
    std::filesystem::path programFolder_;
    uid_t user_;
};

}  // namespace orvell
