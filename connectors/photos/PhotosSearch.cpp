// search_photos and list_albums: walking the library under an app's rules, and naming albums.

#include <algorithm>
#include <cmath>
#include <map>

#include "connectors/photos/PhotoText.hpp"
#include "connectors/photos/PhotosConnector.hpp"

namespace orvell::photos {

namespace {

constexpr std::int64_t kDefaultSearchLimit = 20;
constexpr double kMaximumRadiusKilometres = 500;
constexpr std::int64_t kPageSize = 200;
constexpr std::int64_t kLastPageStart = 4'800;  // 25 pages of 200 per album pass
constexpr std::int64_t kDefaultAlbumLimit = 50;
constexpr std::int64_t kDefaultAlbumLimitForPerson = 500;

// The fallback is returned as it is, without the maximum applied. A request above the maximum is
// lowered silently, while one below 1 is an error: with a maximum of 50, 80 gives 50 and 0 throws.
std::int64_t limitOf(std::optional<std::int64_t> limit, std::int64_t fallback,
                     std::int64_t maximum) {
    if (!limit) {
        return fallback;
    }
    if (*limit < 1) {
        throw ConnectorError::invalidArgument("limit must be at least 1.");
    }
    return std::min(*limit, maximum);
}

// Whether `a` is listed before `b`: dated before undated in both orders, ties by identifier.
bool listedBefore(const LibraryAsset& a, const LibraryAsset& b, bool ascending) {
    if (a.creationDate.has_value() != b.creationDate.has_value()) {
        return a.creationDate.has_value();
    }
    // The test above leaves both dates present or both absent, so checking `a` alone makes reading
    // `b` valid.
    if (a.creationDate && *a.creationDate != *b.creationDate) {
        return ascending ? *a.creationDate < *b.creationDate : *a.creationDate > *b.creationDate;
    }
    // Breaking ties by identifier gives distinct photos a fixed order, so the cut at the limit
    // doesn't depend on how std::sort leaves equal elements.
    return a.localIdentifier < b.localIdentifier;
}

// Filters before it cuts, so the limit counts matches rather than albums looked at. The list is
// taken by value because it is edited in place. A query that is blank once trimmed filters
// nothing.
std::vector<LibraryAlbum> matchingAlbums(std::vector<LibraryAlbum> albums,
                                         const std::optional<std::string>& query,
                                         std::int64_t limit) {
    if (query) {
        const std::string trimmed = trimmedText(*query);
        if (!trimmed.empty()) {
            std::erase_if(albums, [&](const LibraryAlbum& album) {
                return !containsIgnoringCase(album.title, trimmed);
            });
        }
    }
    if (static_cast<std::int64_t>(albums.size()) > limit) {
        albums.resize(static_cast<std::size_t>(limit));
    }
    return albums;
}

}  // namespace

// Refuses what the rules forbid, narrows the time range, picks the album passes, then pages
// through the library for each pass. The passes are merged, sorted and cut to the limit before
// summaries are made. The library query does the coarse selection; `keeps` applies the rules and
// the filters the query doesn't carry.
SearchPhotosResult PhotosConnector::handleSearchPhotos(PhotosScope& scope,
                                                       const SearchPhotosArguments& arguments) {
    const std::int64_t limit =
        limitOf(arguments.limit, kDefaultSearchLimit, SearchPhotosArguments::maximumLimit);
    if (arguments.near) {
        if (!scope.allowsLocation()) {
            throw ConnectorError::hiddenByRules(
                "The user's rules don't let this app see where photos were taken, so it can't "
                "search by place.");
        }
        const NearPlace& near = *arguments.near;
        // Written as a negated list of conditions so that NaN is refused: comparisons with NaN are
        // false, so the whole test fails.
        if (!(near.radiusKilometers > 0 && near.radiusKilometers <= kMaximumRadiusKilometres &&
              std::fabs(near.latitude) <= 90 && std::fabs(near.longitude) <= 180)) {
            throw ConnectorError::invalidArgument(
                "near needs a latitude, a longitude and a radius from 0 to 500 km.");
        }
    }
    // Asking for photos without a place would reveal as much as asking for those with one, so
    // either value needs the permission.
    if (arguments.hasLocation && !scope.allowsLocation()) {
        throw ConnectorError::hiddenByRules(
            "The user's rules don't let this app see where photos were taken.");
    }
    // Unset means no text filter; an empty set means the text matched nothing, and `keeps` then
    // rejects each photo. Blank text leaves it unset and needs no permission.
    std::optional<std::set<std::string>> matches;
    if (arguments.text) {
        const std::string text = trimmedText(*arguments.text);
        if (!text.empty()) {
            if (!scope.allowsContentSearch() || contentIndex() == nullptr) {
                throw ConnectorError::hiddenByRules(
                    "The user's rules don't let this app search photos by what's in them.");
            }
            matches = contentIndex()->matching(text);
        }
    }
    const bool ascending = arguments.sort == PhotoSort::oldest;
    std::optional<PhotoTime> since;
    std::optional<PhotoTime> until;
    if (arguments.sinceMilliseconds) {
        since = static_cast<double>(*arguments.sinceMilliseconds) / 1000.0;
    }
    if (arguments.untilMilliseconds) {
        until = static_cast<double>(*arguments.untilMilliseconds) / 1000.0;
    }
    // Taking the later time lets the app's own bound narrow the rules' window but not widen it.
    if (scope.windowStart()) {
        since = since ? std::max(*since, *scope.windowStart()) : *scope.windowStart();
    }
    // The named photo must be visible to the app and dated, since its date becomes a bound. An id
    // that doesn't open, a missing photo and a hidden one get the same error, so the answer
    // doesn't tell them apart.
    if (arguments.beforePhotoId) {
        const std::optional<std::string> local =
            scope.codec().photoLocalIdentifier(*arguments.beforePhotoId);
        std::vector<LibraryAsset> found;
        if (local) {
            found = library().assets({*local}, true);
        }
        if (found.empty() || !scope.canSeeAsset(found.front()) || !found.front().creationDate) {
            throw ConnectorError::notFound("beforePhotoId isn't a photo this app can see.");
        }
        const PhotoTime c = *found.front().creationDate;
        // Oldest first moves `since` up to a millisecond after the photo, so a date of 100.0 gives
        // 100.001. Newest first moves `until` down to its date. max and min keep a bound that is
        // already tighter.
        if (ascending) {
            since = since ? std::max(*since, c + 0.001) : c + 0.001;
        } else {
            until = until ? std::min(*until, c) : c;
        }
    }

    // One walk of the library per entry, where an empty entry means the whole library. Naming an
    // album picks where to look and doesn't replace the check on each photo in `keeps`.
    std::vector<std::optional<std::string>> passes;
    if (arguments.albumId) {
        const std::optional<std::string> album =
            scope.codec().albumLocalIdentifier(*arguments.albumId);
        if (!album) {
            throw ConnectorError::notFound("No such album.");
        }
        if (!scope.canSeeAlbum(*album)) {
            throw ConnectorError::hiddenByRules("That album isn't one this app may see.");
        }
        passes.emplace_back(*album);
    } else if (auto bounded = scope.searchAlbums()) {
        passes = std::move(*bounded);
    } else {
        passes.emplace_back(std::nullopt);
    }

    auto keeps = [&](const LibraryAsset& asset) {
        if (!scope.canSeeAsset(asset)) {
            return false;
        }
        if (matches && !matches->contains(asset.localIdentifier)) {
            return false;
        }
        if (arguments.hasLocation && *arguments.hasLocation != asset.location.has_value()) {
            return false;
        }
        if (arguments.near) {
            const PhotoLocation centre{arguments.near->latitude, arguments.near->longitude};
            // A photo without a place can't match. The negated comparison also drops one whose
            // distance comes out as NaN.
            if (!asset.location ||
                !(centre.kilometres(*asset.location) <= arguments.near->radiusKilometers)) {
                return false;
            }
        }
        return true;
    };

    // Keyed by local identifier, so a photo found in several albums is listed once.
    std::map<std::string, LibraryAsset> found;
    bool more = false;
    for (const std::optional<std::string>& album : passes) {
        LibraryQuery query;
        query.albumLocalIdentifier = album;
        query.since = since;
        query.until = until;
        query.favoritesOnly = arguments.favoritesOnly.value_or(false);
        query.mediaType = arguments.mediaType;
        query.includeHidden = scope.includesHiddenPhotos();
        query.subtypes = arguments.subtypes.value_or(std::vector<PhotoSubtype>{});
        query.ascending = ascending;
        // Each pass gathers its own photos up to the limit, because the first results after
        // merging may all come from one album.
        std::vector<LibraryAsset> kept;
        std::int64_t start = 0;
        bool full = false;
        while (true) {
            const AssetPage page = library().assets(query, {start, start + kPageSize});
            for (const LibraryAsset& asset : page.assets) {
                if (keeps(asset)) {
                    kept.push_back(asset);
                    // One photo beyond the limit proves there are more, so with a limit of 20 the
                    // pass stops at the 21st. Stopping early relies on the library paging in the
                    // order set by query.ascending.
                    if (static_cast<std::int64_t>(kept.size()) > limit) {
                        more = true;
                        full = true;
                        break;
                    }
                }
            }
            // With a total of 450, pages start at 0, 200 and 400, and the walk ends because 600
            // reaches past the total. The empty-page test ends it even if the total promises more
            // than arrives.
            if (full || start + kPageSize >= page.total || page.assets.empty()) {
                break;
            }
            if (start < kLastPageStart) {
                start += kPageSize;
            } else {
                // The page cap was reached with assets unread. `more` then means some weren't
                // looked at, not that another match is known.
                more = true;
                break;
            }
        }
        for (LibraryAsset& asset : kept) {
            // Copied first, because the asset is moved from in the next call.
            const std::string key = asset.localIdentifier;
            found.insert_or_assign(key, std::move(asset));
        }
    }

    std::vector<LibraryAsset> sorted;
    sorted.reserve(found.size());
    for (auto& [key, asset] : found) {
        sorted.push_back(std::move(asset));
    }
    // The map is ordered by identifier, so the listing order has to be made here.
    std::sort(sorted.begin(), sorted.end(),
              [ascending](const LibraryAsset& a, const LibraryAsset& b) {
                  return listedBefore(a, b, ascending);
              });
    // Passes can exceed the limit together without any doing so alone: two albums with 15
    // different photos each give 30, which a limit of 20 cuts, setting `more`.
    if (static_cast<std::int64_t>(sorted.size()) > limit) {
        more = true;
        sorted.resize(static_cast<std::size_t>(limit));
    }
    std::vector<std::string> ids;
    for (const LibraryAsset& asset : sorted) {
        ids.push_back(asset.localIdentifier);
    }
    // Uses the same pixel size that handleViewPhotos later asks for.
    library().prepareThumbnails(ids, scope.thumbnailPixels());

    SearchPhotosResult result;
    for (const LibraryAsset& asset : sorted) {
        result.photos.push_back(photoSummary(asset, scope));
    }
    result.more = more;
    // Index progress is reported for text searches alone. When no progress is supplied, the
    // index's count fills both numbers, so 120 entries give 120 and 120.
    if (matches) {
        std::optional<ContentIndexProgress> progress;
        if (parts_.indexProgress) {
            progress = parts_.indexProgress();
        }
        if (!progress && contentIndex() != nullptr) {
            const std::int64_t count = contentIndex()->count();
            progress = ContentIndexProgress{count, count};
        }
        result.contentIndex = progress;
    }
    return result;
}

// Visibility is applied before the query and the limit, so hidden albums neither appear nor use up
// places in the list.
ListAlbumsResult PhotosConnector::handleListAlbums(PhotosScope& scope,
                                                   const ListAlbumsArguments& arguments) {
    const std::int64_t limit =
        limitOf(arguments.limit, kDefaultAlbumLimit, ListAlbumsArguments::maximumLimit);
    ListAlbumsResult result;
    for (const LibraryAlbum& album :
         matchingAlbums(scope.visibleAlbums(), arguments.query, limit)) {
        AlbumSummary summary;
        summary.albumId = scope.codec().albumId(album.localIdentifier);
        summary.name = album.title;
        summary.kind = album.kind;
        summary.count = album.count;
        // canChangeAlbum says yes to created albums without looking at the access level, so
        // canWrite() has to be tested here as well.
        summary.canAdd = scope.policy().canWrite() && scope.canChangeAlbum(album.localIdentifier);
        summary.folderPath = album.folderPath;
        result.albums.push_back(std::move(summary));
    }
    return result;
}

// Takes no scope, so no app's rules filter the list. The codec is built from the saved
// identifierKey, and canAdd and folderPath keep their defaults.
ListAlbumsResult PhotosConnector::handleListAllAlbums(const ListAlbumsArguments& arguments) {
    const std::int64_t limit = limitOf(arguments.limit, kDefaultAlbumLimitForPerson,
                                       ListAlbumsArguments::maximumLimitForPerson);
    const PhotoIdentifierCodec codec(store().state().identifierKey);
    ListAlbumsResult result;
    for (const LibraryAlbum& album : matchingAlbums(library().albums(), arguments.query, limit)) {
        AlbumSummary summary;
        summary.albumId = codec.albumId(album.localIdentifier);
        summary.name = album.title;
        summary.kind = album.kind;
        summary.count = album.count;
        result.albums.push_back(std::move(summary));
    }
    return result;
}

}  // namespace orvell::photos
