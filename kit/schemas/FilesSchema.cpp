/*
 * Sorts the Files tools into reading and changing ones and maps entry kinds onto rule kinds, using
 * switches without a default so that a compiler can warn about an enumerator left out.
 */
#include "kit/schemas/FilesSchema.hpp"

namespace orvell {

bool isWrite(FilesTool tool) {
    switch (tool) {
        case FilesTool::listFolders:
        case FilesTool::listFiles:
        case FilesTool::searchFiles:
        case FilesTool::readFile:
            return false;
        case FilesTool::writeFile:
        case FilesTool::editFile:
        case FilesTool::moveFile:
        case FilesTool::trashFile:
        case FilesTool::createFolder:
            return true;
    }
    // Reached only by a value outside the enumerators, which counts as not writing.
    return false;
}

std::optional<FileKind> fileKind(FileEntryKind kind) {
    switch (kind) {
        case FileEntryKind::folder:
            return std::nullopt;
        case FileEntryKind::text:
            return FileKind::text;
        case FileEntryKind::pdf:
            return FileKind::pdf;
        case FileEntryKind::image:
            return FileKind::image;
        case FileEntryKind::document:
            return FileKind::document;
        case FileEntryKind::package:
        case FileEntryKind::other:
            return FileKind::other;
    }
    // A value outside the enumerators still gets a kind, so an empty result means a folder and
    // nothing else.
    return FileKind::other;
}

}  // namespace orvell
