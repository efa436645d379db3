/*
 * Turns Notes identifiers into opaque ids with one keyed digest and two prefixes.
 */
#include "connectors/notes/NotesIdentifierCodec.hpp"

#include "platform/crypto/Sha256.hpp"

namespace orvell::notes {

std::string NotesIdentifierCodec::digest(std::string_view notesId) const {
    const Sha256Digest code = hmacSha256(key_, asBytes(notesId));
    // Sixteen bytes give 32 hex digits, so a folder id has 39 characters and a note id 37.
    return hexLowercase(ByteView(code.data(), 16));
}

std::string NotesIdentifierCodec::folderId(std::string_view forNotesId) const {
    return "folder_" + digest(forNotesId);
}

std::string NotesIdentifierCodec::noteId(std::string_view forNotesId) const {
    return "note_" + digest(forNotesId);
}

}  // namespace orvell::notes
