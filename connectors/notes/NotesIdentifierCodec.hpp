#pragma once

// NotesIdentifierCodec: the opaque ids apps see in place of the Notes app's own identifiers:
// "folder_" or "note_" and the first 16 bytes of HMAC-SHA-256(key, identifier) in lower-case hex.
// The same key and identifier always give the same id; ids are never turned back, so finding a
// note means computing the ids of the notes the Notes app lists. Immutable, safe from any thread.

#include <string>
#include <string_view>

#include "platform/crypto/Bytes.hpp"

namespace orvell::notes {

class NotesIdentifierCodec {
public:
    // The bytes of the saved state's "idKey".
    explicit NotesIdentifierCodec(ByteView keyData) : key_(keyData.begin(), keyData.end()) {}

    std::string folderId(std::string_view forNotesId) const;
    std::string noteId(std::string_view forNotesId) const;

private:
    std::string digest(std::string_view notesId) const;

    Bytes key_;
};

}  // namespace orvell::notes
