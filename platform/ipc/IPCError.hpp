#pragma once

// Why a message on a connection failed. Every call with a reply ends in exactly one reply or
// one IPCError; a one-way message fails only when it could not be sent.

#include <string>

namespace orvell {

enum class IPCErrorCode {
    // The stream of an established connection was lost; the next message connects again.
    interrupted,
    // The connection is done: no listener, a peer refused (either way), a closed listener's side,
    // or invalidate().
    invalidated,
    // The message or its reply is over the frame cap; nothing was sent.
    tooLarge,
    // The peer answered with an error (no such method, arguments of the wrong kinds, or the
    // message was dropped without a reply), or its reply had arguments of the wrong kinds.
    remoteFailure,
};

struct IPCError {
    IPCErrorCode code = IPCErrorCode::invalidated;
    // One sentence, fit for a log line; never carries a payload.
    std::string description;
};

}  // namespace orvell
