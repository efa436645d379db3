/*
 * Turns a chat GUID into its app-visible identifier: a keyed hash, cut to half its 32 bytes.
 */
#include "connectors/messages/ChatIdentifierCodec.hpp"

#include "platform/crypto/Sha256.hpp"

namespace orvell::messages {

std::string ChatIdentifierCodec::chatId(std::string_view guid) const {
    const Sha256Digest code = hmacSha256(key_, asBytes(guid));
    return "chat_" + hexLowercase(ByteView(code.data(), 16));
}

}  // namespace orvell::messages
