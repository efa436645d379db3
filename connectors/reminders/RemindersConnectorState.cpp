/*
 * Makes the first state with a random key, stopping the process when there is none, and rejects a
 * state read from JSON whose key has the wrong length.
 */
#include "connectors/reminders/RemindersConnectorState.hpp"

#include <cstdlib>
#include <exception>

#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::reminders {

RemindersConnectorState RemindersConnectorState::fresh() {
    RemindersConnectorState state;
    try {
        state.idKey.bytes = randomBytes(idKeyLength);
    } catch (const std::exception&) {
        Logger(std::string(OrvellIdentity::remindersBundleIdentifier), "state")
            .fault("No random bytes for the identifier key; stopping");
        std::abort();
    }
    return state;
}

void RemindersConnectorState::afterJsonRead(const JsonPath& path) const {
    // Base64 text can decode to any length, so a 16-byte key would read without complaint and only
    // this test turns it away.
    if (idKey.bytes.size() != idKeyLength) {
        throw JsonReadError(path.key("idKey"), "expected 32 bytes");
    }
}

}  // namespace orvell::reminders
