/*
 * Translates the library's access level for the connector and builds the errors that library
 * operations throw. The three access functions must agree: limited and authorized are granted,
 * have a scope and allow tools, while the other levels get none of these. Each error fixes its
 * sentence at construction and keeps the raw payload beside it for comparison.
 */
#include "connectors/photos/PhotoLibrary.hpp"

namespace orvell::photos {

// A restricted level is reported as denied. The switch has no default, so a compiler that warns
// about unhandled enumerators points out a new level; unknown is left for values outside the
// enumeration.
PermissionStatus permissionStatus(PhotosAuthorization authorization) {
    switch (authorization) {
        case PhotosAuthorization::notDetermined:
            return PermissionStatus::notDetermined;
        case PhotosAuthorization::denied:
        case PhotosAuthorization::restricted:
            return PermissionStatus::denied;
        case PhotosAuthorization::limited:
        case PhotosAuthorization::authorized:
            return PermissionStatus::granted;
    }
    return PermissionStatus::unknown;
}

std::optional<std::string> authorizationScope(PhotosAuthorization authorization) {
    switch (authorization) {
        case PhotosAuthorization::limited:
            return "limited";
        case PhotosAuthorization::authorized:
            return "all";
        default:
            return std::nullopt;
    }
}

// A level added to the enumeration gets no tools until it is named here.
bool allowsTools(PhotosAuthorization authorization) {
    return authorization == PhotosAuthorization::limited ||
           authorization == PhotosAuthorization::authorized;
}

namespace {

// The payload becomes the sentence only for unsupported and failed; the other kinds have fixed
// wording and ignore it.
std::string describe(PhotoLibraryErrorKind kind, const std::string& text) {
    switch (kind) {
        case PhotoLibraryErrorKind::unsupported:
        case PhotoLibraryErrorKind::failed:
            return text;
        case PhotoLibraryErrorKind::notFound:
            return "That photo or album isn't in the library.";
        case PhotoLibraryErrorKind::notDownloaded:
            return "That photo is only in iCloud and couldn't be downloaded to the Mac just now.";
        case PhotoLibraryErrorKind::declined:
            return "The user said no on their Mac.";
    }
    return text;
}

}  // namespace

// The base class is initialised before the members, so describe reads the text before it is moved
// into text_.
PhotoLibraryError::PhotoLibraryError(PhotoLibraryErrorKind kind, std::string text)
    : std::runtime_error(describe(kind, text)), kind_(kind), text_(std::move(text)) {}

PhotoLibraryError PhotoLibraryError::unsupported(std::string text) {
    return PhotoLibraryError(PhotoLibraryErrorKind::unsupported, std::move(text));
}
PhotoLibraryError PhotoLibraryError::failed(std::string text) {
    return PhotoLibraryError(PhotoLibraryErrorKind::failed, std::move(text));
}
// With an empty payload, two errors of this kind always compare equal.
PhotoLibraryError PhotoLibraryError::notFound() {
    return PhotoLibraryError(PhotoLibraryErrorKind::notFound, {});
}
PhotoLibraryError PhotoLibraryError::notDownloaded() {
    return PhotoLibraryError(PhotoLibraryErrorKind::notDownloaded, {});
}
PhotoLibraryError PhotoLibraryError::declined() {
    return PhotoLibraryError(PhotoLibraryErrorKind::declined, {});
}

}  // namespace orvell::photos
