#pragma once

// ChatIdentifierCodec: the opaque chat identifiers apps see in place of the Messages database's
// chat GUIDs: "chat_" and the first 16 bytes of HMAC-SHA-256(key, GUID) in lower-case hex (37
// characters). The same key always gives the same identifier; identifiers cannot be turned back
// into GUIDs, so finding a chat means computing every chat's identifier. An immutable value, safe
// from any thread.

#include <string>
#include <string_view>

#include "platform/crypto/Bytes.hpp"

namespace orvell::messages {

class ChatIdentifierCodec {
public:
    // Any key bytes, used as they are.
    explicit ChatIdentifierCodec(ByteView keyData) : key_(keyData.begin(), keyData.end()) {}

    std::string chatId(std::string_view guid) const;

private:
    Bytes key_;
};

}  // namespace orvell::messages
