// The diagnostics run of the Photos connector: access, a read, the albums, one image made and
// checked for leftover metadata, the content index and the watch for new photos.

#include <cmath>

#include "connectors/photos/PhotosConnector.hpp"
#include "connectors/photos/PhotosDiagnostics.hpp"
#include "connectors/photos/imaging/PhotoEncoder.hpp"

namespace orvell::photos::PhotosDiagnostics {

namespace {

// The strings are taken by value and moved into the check, so temporaries built by the callers are
// not copied. A detail of nullopt means there is nothing to add.
DiagnosticCheck check(std::string id, std::string title, bool passed,
                      std::optional<std::string> detail) {
    return DiagnosticCheck{std::move(id), std::move(title), passed, std::move(detail)};
}

// The switch has no default, so a compiler can warn when an authorization value is added without a
// sentence. The empty string after it covers a value outside the enumeration.
std::string accessDetail(PhotosAuthorization access) {
    switch (access) {
        case PhotosAuthorization::notDetermined:
            return "Not asked yet: use Set Up Photos.";
        case PhotosAuthorization::denied:
            return "Turned off in System Settings › Privacy & Security › Photos.";
        case PhotosAuthorization::restricted:
            return "This Mac's restrictions forbid it.";
        case PhotosAuthorization::limited:
            return "Only the photos you picked (limited access). Apps see at most those, whatever "
                   "their rules say.";
        case PhotosAuthorization::authorized:
            return "The whole library.";
    }
    return {};
}

}  // namespace

std::vector<DiagnosticCheck> run(PhotoLibrary& library,
                                 const std::optional<ContentIndexProgress>& index,
                                 PhotosConnector* connector, const SystemVersion& system) {
    std::vector<DiagnosticCheck> checks;
    // Nothing here depends on the system's version: the check names the running system.
    checks.push_back(check("macos", "macOS version", true, system.description()));
    const PhotosAuthorization access = library.authorization();
    checks.push_back(
        check("authorization", "Access to Photos", allowsTools(access), accessDetail(access)));
    // The checks below read the library or depend on it, so without access the list ends after two
    // entries.
    if (!allowsTools(access)) {
        return checks;
    }
    // This one page serves two checks: its total goes into the detail here, and its first asset is
    // the one made into an image below.
    const AssetPage newest = library.assets(LibraryQuery{}, {0, 1});
    checks.push_back(check("library", "Read the library", true,
                           std::to_string(newest.total) + " photos and videos"));
    checks.push_back(
        check("albums", "List albums", true, std::to_string(library.albums().size()) + " albums"));
    // An empty library fails the image check but does not end the run: the content index and the
    // watch are still reported.
    if (newest.assets.empty()) {
        checks.push_back(check("image", "Make an image", false,
                               "The library is empty, so there's nothing to try."));
    } else {
        // An empty encoded after the try block marks failure, and failure then holds the reason.
        // Catching std::exception turns a photo that can't be loaded or encoded into a failed
        // check, so the later checks still run.
        std::optional<EncodedPhoto> encoded;
        std::string failure;
        try {
            const DecodedImage image =
                library.thumbnail(newest.assets.front().localIdentifier, 256, true);
            encoded = PhotoEncoder::jpeg(image, 256, 1'048'576, 0.82);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!encoded) {
            checks.push_back(check("image", "Make an image", false, failure));
        } else {
            // The division is in whole numbers and rounds down: 52,000 bytes show as 50 KB, and
            // anything under 1,024 bytes as 0 KB.
            checks.push_back(check("image", "Make an image", true,
                                   "The newest photo as a " + std::to_string(encoded->width) +
                                       "\u00d7" + std::to_string(encoded->height) + " JPEG, " +
                                       std::to_string(encoded->jpeg.size() / 1024) + " KB"));
            // The encoder's own output is examined, not the original photo. When no image could be
            // made, this check is absent from the list.
            const bool clean = hasNoMetadata(encoded->jpeg);
            checks.push_back(
                check("metadata", "Images carry no location or camera data", clean,
                      clean ? std::nullopt
                            : std::optional<std::string>("The JPEG still had EXIF or GPS data.")));
        }
    }
    if (index) {
        // With a total of 0 the division would give NaN, so an empty index counts as 100%.
        // Otherwise the share is rounded to the nearest whole number: 2 of 3 gives 67, and 999 of
        // 1,000 gives 100 although one photo is left.
        const std::int64_t percent = index->total == 0
                                         ? 100
                                         : std::llround(static_cast<double>(index->indexed) /
                                                        static_cast<double>(index->total) * 100.0);
        // The check passes at any percentage, because an index still being built is no failure.
        checks.push_back(check("content-index", "Content index (on this Mac)", true,
                               std::to_string(index->indexed) + " of " +
                                   std::to_string(index->total) + " photos looked at (" +
                                   std::to_string(percent) +
                                   "%). It works while the Mac is plugged in and idle."));
    }
    if (connector != nullptr) {
        // A stored change token is the sign that watching has begun, since scanForNewPhotos saves
        // one on its first successful pass. The outbox size counts events that have been neither
        // acknowledged nor dropped for age or number.
        const bool watching = connector->store().state().changeToken.has_value();
        if (watching) {
            const std::size_t waiting = connector->store().state().outbox.size();
            checks.push_back(check("new-photos", "Watching for new photos", true,
                                   std::to_string(waiting) + " waiting for Orvell"));
        } else {
            checks.push_back(
                check("new-photos", "Watching for new photos", false, "Not started yet."));
        }
    }
    return checks;
}

}  // namespace orvell::photos::PhotosDiagnostics
