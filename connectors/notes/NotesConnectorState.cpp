/*
 * Hands the change counter's work to the stamp-list helpers and builds a first state around a new
 * random key.
 */
#include "connectors/notes/NotesConnectorState.hpp"

#include <cstdlib>
#include <exception>

#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::notes {

std::int64_t NotesChangeCounter::count(const std::string& agentId, std::int64_t now) const {
    return countStamps(changes_, agentId, now);
}

void NotesChangeCounter::record(const std::string& agentId, std::int64_t now) {
    recordStamp(changes_, agentId, now);
}

NotesConnectorState NotesConnectorState::fresh() {
    NotesConnectorState state;
    try {
        state.idKey.bytes = randomBytes(idKeyLength);
    } catch (const std::exception&) {
        Logger(std::string(OrvellIdentity::notesBundleIdentifier), "state")
            .fault("No random bytes for the identifier key; stopping");
        // Stopping here, rather than returning or throwing, means no caller ever receives a state
        // with an empty key.
        std::abort();
    }
    return state;
}

}  // namespace orvell::notes
