// view_photos and get_photos: the photos an app names by identifier, as one numbered contact
// sheet, as separate small images, or as larger images with their albums. Images are fetched and
// encoded on the connector's six image threads while the calling queue waits.

#include <map>
#include <set>

#include "connectors/photos/PhotosConnector.hpp"
#include "connectors/photos/PhotosViewingSupport.hpp"
#include "connectors/photos/imaging/ContactSheet.hpp"
#include "connectors/photos/imaging/PhotoEncoder.hpp"
#include "platform/crypto/Base64.hpp"

namespace orvell::photos {

namespace {

// For the larger images of handleGetPhotos; handleViewPhotos uses PhotoEncoder::thumbnailQuality.
constexpr double kImageQuality = 0.82;

// Keeps the order of `assets`, which the handlers rely on when they match result i to asset i.
std::vector<std::string> localIdentifiersOf(const std::vector<LibraryAsset>& assets) {
    std::vector<std::string> locals;
    locals.reserve(assets.size());
    for (const LibraryAsset& asset : assets) {
        locals.push_back(asset.localIdentifier);
    }
    return locals;
}

}  // namespace

PhotoImage photoImage(const EncodedPhoto& encoded) {
    return PhotoImage{"image/jpeg", base64Encode(asBytes(encoded.jpeg)), encoded.width,
                      encoded.height};
}

// Turns one photo's failure into an entry in the answer, so the other photos can still be
// returned. `failure` must hold an exception, because rethrowing a null pointer is undefined.
SkippedPhoto skippedPhoto(const LibraryAsset& asset, const PhotosScope& scope,
                          const std::exception_ptr& failure) {
    SkippedPhoto skipped;
    skipped.photoId = scope.codec().photoId(asset.localIdentifier);
    // Rethrowing is how the stored exception's type is recovered. Handlers are tried in order, so
    // the library's own error comes before the general ones.
    try {
        std::rethrow_exception(failure);
    } catch (const PhotoLibraryError& error) {
        if (error.kind() == PhotoLibraryErrorKind::notDownloaded) {
            skipped.code = ConnectorErrorCode::notDownloaded;
            skipped.message = error.what();
        } else {
            const ConnectorFailure mapped = PhotosConnector::connectorError(error).failure();
            skipped.code = mapped.code;
            skipped.message = mapped.message;
        }
    } catch (const std::exception& error) {
        skipped.code = ConnectorErrorCode::internalError;
        skipped.message = error.what();
    } catch (...) {
        skipped.code = ConnectorErrorCode::internalError;
        skipped.message = "An unexpected error happened.";
    }
    return skipped;
}

// Made on first use, so a connector that is never asked for images makes no workers. call_once
// keeps simultaneous first calls from making two, and lets a later call try again if making them
// throws.
PhotoWorkers& PhotosConnector::workers() {
    std::call_once(workersMade_, [this] { workers_ = std::make_unique<PhotoWorkers>(); });
    return *workers_;
}

// Gives one entry per distinct id, in the order first named, holding either the asset or the
// refusal. Repeats don't count toward the limit: A, B, A with a limit of 2 passes and gives two
// entries. An empty or too long list throws before the library is asked.
std::vector<PhotosConnector::Requested> PhotosConnector::resolveRequested(
    const std::vector<std::string>& photoIds, PhotosScope& scope, std::int64_t limit,
    const std::string& tooManyMessage) {
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const std::string& id : photoIds) {
        if (seen.insert(id).second) {
            distinct.push_back(id);
        }
    }
    if (distinct.empty()) {
        throw ConnectorError::invalidArgument("Name at least one photo.");
    }
    if (static_cast<std::int64_t>(distinct.size()) > limit) {
        throw ConnectorError::invalidArgument(tooManyMessage);
    }

    // `opened` keeps a gap for an id that doesn't open, so its positions match `distinct`.
    // `locals` has just the opened ones, for a single library request.
    std::vector<std::optional<std::string>> opened;
    std::vector<std::string> locals;
    opened.reserve(distinct.size());
    for (const std::string& id : distinct) {
        opened.push_back(scope.codec().photoLocalIdentifier(id));
        if (opened.back()) {
            locals.push_back(*opened.back());
        }
    }
    // Looking assets up by identifier means the library may return them in another order or leave
    // some out.
    std::map<std::string, LibraryAsset> found;
    for (LibraryAsset& asset : library().assets(locals, true)) {
        std::string local = asset.localIdentifier;
        found.emplace(std::move(local), std::move(asset));
    }

    std::vector<Requested> requested;
    requested.reserve(distinct.size());
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        Requested entry;
        entry.photoId = distinct[i];
        // An id that doesn't open and a photo the library didn't return both end up as not found.
        const auto asset = opened[i] ? found.find(*opened[i]) : found.end();
        if (asset == found.end()) {
            entry.refusal = SkippedPhoto{distinct[i], ConnectorErrorCode::notFound,
                                         "No such photo on this Mac."};
        } else if (!scope.canSeeAsset(asset->second)) {
            entry.refusal = SkippedPhoto{distinct[i], ConnectorErrorCode::hiddenByRules,
                                         "The user's rules keep this photo from this app."};
        } else {
            entry.asset = asset->second;
        }
        requested.push_back(std::move(entry));
    }
    return requested;
}

// Refused photos go straight to `skipped`; the rest are fetched in parallel and numbered. The
// sheet layout gives one image for them all, the other layout one image per photo.
ViewPhotosResult PhotosConnector::handleViewPhotos(PhotosScope& scope,
                                                   const ViewPhotosArguments& arguments) {
    const std::vector<Requested> requested =
        resolveRequested(arguments.photoIds, scope, ViewPhotosArguments::maximumCount,
                         "Look at up to " + std::to_string(ViewPhotosArguments::maximumCount) +
                             " photos at a time.");
    ViewPhotosResult result;
    result.layout = arguments.layout.value_or(ViewLayout::sheet);
    const std::int64_t size = scope.thumbnailPixels();

    std::vector<LibraryAsset> assets;
    for (const Requested& entry : requested) {
        if (entry.asset) {
            assets.push_back(*entry.asset);
        } else {
            result.skipped.push_back(*entry.refusal);
        }
    }
    PhotoLibrary& photos = library();
    // The task uses the library and the size but not `scope`, whose caches are filled without a
    // lock. Rule checks and summaries stay on the calling thread.
    auto images = parallelMap(workers(), localIdentifiersOf(assets), [&](const std::string& local) {
        return photos.thumbnail(local, size, true);
    });

    std::vector<DecodedImage> fetched;
    // `fetched` and `result.photos` grow together, so number k belongs to fetched[k - 1]. A failed
    // fetch leaves no gap: if the second of three fails, the others are numbered 1 and 2.
    for (std::size_t i = 0; i < assets.size(); ++i) {
        if (!images[i].succeeded()) {
            result.skipped.push_back(skippedPhoto(assets[i], scope, images[i].failure));
            continue;
        }
        fetched.push_back(std::move(*images[i].value));
        result.photos.push_back(ViewedPhoto{static_cast<std::int64_t>(result.photos.size()) + 1,
                                            photoSummary(assets[i], scope)});
    }
    // With nothing to draw, the answer carries just the skipped photos, and the sheet is not
    // rendered from an empty list.
    if (fetched.empty()) {
        return result;
    }

    if (result.layout == ViewLayout::sheet) {
        const DecodedImage sheet = ContactSheet::render(fetched);
        result.images.push_back(
            photoImage(PhotoEncoder::jpeg(sheet, ContactSheet::side, PhotoEncoder::maximumBytes,
                                          PhotoEncoder::thumbnailQuality)));
        return result;
    }
    auto encoded = parallelMap(workers(), fetched, [&](const DecodedImage& image) {
        return PhotoEncoder::jpeg(image, size, PhotoEncoder::maximumBytes,
                                  PhotoEncoder::thumbnailQuality);
    });
    for (auto& outcome : encoded) {
        // The photos are already numbered, and image k must belong to photo k. Leaving one image
        // out would shift those after it, so a failure here fails the whole call.
        if (!outcome.succeeded()) {
            std::rethrow_exception(outcome.failure);
        }
        result.images.push_back(photoImage(*outcome.value));
    }
    return result;
}

// The limit comes from the rules, unlike the fixed maximumCount in handleViewPhotos, so the
// message names the number that applies to this app.
GetPhotosResult PhotosConnector::handleGetPhotos(PhotosScope& scope,
                                                 const GetPhotosArguments& arguments) {
    const std::int64_t limit = scope.maxPhotosPerCall();
    const std::vector<Requested> requested =
        resolveRequested(arguments.photoIds, scope, limit,
                         "Ask for at most " + std::to_string(limit) +
                             " photos at a time; that's what the user's rules allow.");
    const std::int64_t size = scope.imagePixels();

    GetPhotosResult result;
    std::vector<LibraryAsset> assets;
    for (const Requested& entry : requested) {
        if (entry.asset) {
            assets.push_back(*entry.asset);
        } else {
            result.skipped.push_back(*entry.refusal);
        }
    }
    PhotoLibrary& photos = library();
    // Fetching and encoding share one task, so each decoded image is freed when its task ends
    // instead of being held until the rest arrive. A failure in either step skips that photo
    // alone.
    auto encoded =
        parallelMap(workers(), localIdentifiersOf(assets), [&](const std::string& local) {
            const DecodedImage image = photos.image(local, size);
            return PhotoEncoder::jpeg(image, size, PhotoEncoder::maximumBytes, kImageQuality);
        });
    for (std::size_t i = 0; i < assets.size(); ++i) {
        if (!encoded[i].succeeded()) {
            result.skipped.push_back(skippedPhoto(assets[i], scope, encoded[i].failure));
            continue;
        }
        // albumNames fills the scope's caches, so it runs here after the parallel work. The first
        // photo pays for the member sets and later ones reuse them.
        result.photos.push_back(PhotoWithImage{photoSummary(assets[i], scope),
                                               scope.albumNames(assets[i].localIdentifier),
                                               photoImage(*encoded[i].value)});
    }
    return result;
}

}  // namespace orvell::photos
