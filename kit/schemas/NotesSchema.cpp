/*
 * Sorts Notes tools into writes and reads with a default-less switch, so compilers can warn about
 * an unhandled enumerator.
 */
#include "kit/schemas/NotesSchema.hpp"

namespace orvell {

bool isWrite(NotesTool tool) {
    switch (tool) {
        case NotesTool::createNote:
        case NotesTool::updateNote:
        case NotesTool::moveNote:
        case NotesTool::deleteNote:
            return true;
        case NotesTool::listNoteFolders:
        case NotesTool::listNotes:
        case NotesTool::searchNotes:
        case NotesTool::readNote:
            return false;
    }
    // Reached only by a value matching no enumerator, such as a cast integer.
    return false;
}

}  // namespace orvell
