/*
 * Combines an app's rule sets into answers about what it may see and change in the photo library.
 * The constructor reduces the day windows to one start time, while the other answers are worked
 * out when asked. Photo checks run from flags and the date on the asset to album membership, which
 * memberIdentifiers reads from the library; album checks start from albums(). Both keep what they
 * fetch, so later answers from the same scope rest on the same view of the library. Rules name
 * albums by coded ids and the library by local identifiers, so codec_ translates between the two.
 */
#include "connectors/photos/PhotosScope.hpp"

#include <algorithm>

namespace orvell::photos {

namespace {

constexpr double kSecondsPerDay = 86'400.0;
constexpr std::size_t kAlbumNamesLimit = 200;

bool holds(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

PhotosScope::PhotosScope(HeldPolicy<PhotosRules> policy, PhotoIdentifierCodec codec,
                         PhotoLibrary& library, std::set<std::string> createdAlbums, PhotoTime now)
    : policy_(std::move(policy)),
      codec_(std::move(codec)),
      library_(library),
      createdAlbums_(std::move(createdAlbums)) {
    // Keeps the latest start. With now at 1,000,000, windows of 7 and 2 days start at 395,200 and
    // 827,200, and windowStart_ ends as 827,200. If no rule set has a window it stays empty, and
    // canSeeAsset then skips its date test.
    for (const PhotosRules& rules : policy_.ruleSets) {
        if (!rules.windowDays) {
            continue;
        }
        // In floating point: a huge window reaches far back without overflowing, and a window of
        // zero or fewer days starts at or after now.
        const double start = now - static_cast<double>(*rules.windowDays) * kSecondsPerDay;
        if (!windowStart_ || start > *windowStart_) {
            windowStart_ = start;
        }
    }
}

bool PhotosScope::allowsLocation() const {
    return every([](const PhotosRules& r) { return r.allowLocation; });
}

bool PhotosScope::allowsContentSearch() const {
    return every([](const PhotosRules& r) { return r.allowContentSearch; });
}

bool PhotosScope::allowsCameraDetails() const {
    return every([](const PhotosRules& r) { return r.allowCameraDetails; });
}

bool PhotosScope::includesHiddenPhotos() const {
    return every([](const PhotosRules& r) { return r.includeHiddenPhotos; });
}

bool PhotosScope::includesScreenshots() const {
    return every([](const PhotosRules& r) { return r.includeScreenshots; });
}

// The fallback is returned before front() is reached, because front() on an empty vector is
// undefined. With rule sets present the fallback plays no part: 50, 20 and 30 give 20.
template <class Field>
std::int64_t PhotosScope::smallest(Field field, std::int64_t fallback) const {
    if (policy_.ruleSets.empty()) {
        return fallback;
    }
    std::int64_t result = policy_.ruleSets.front().*field;
    for (const PhotosRules& rules : policy_.ruleSets) {
        result = std::min(result, rules.*field);
    }
    return result;
}

std::int64_t PhotosScope::maxPhotosPerCall() const {
    return smallest(&PhotosRules::maxPhotosPerCall, 1);
}

std::int64_t PhotosScope::imagePixels() const {
    return smallest(&PhotosRules::imagePixels, PhotosRules::imagePixelChoices.front());
}

std::int64_t PhotosScope::thumbnailPixels() const {
    return smallest(&PhotosRules::thumbnailPixels, PhotosRules::thumbnailPixelChoices.front());
}

std::int64_t PhotosScope::changesPerDay() const {
    return smallest(&PhotosRules::changesPerDay, 0);
}

// `rule` is a pointer to member, so one method serves each boolean permission in PhotosRules.
bool PhotosScope::allowsWrite(bool PhotosRules::*rule) const {
    return policy_.canWrite() && every([rule](const PhotosRules& r) { return r.*rule; });
}

// The optional tells "not fetched yet" from "fetched and empty", so a library without albums is
// not asked again. The list is not replaced once set, so the returned reference holds for the
// scope's life.
const std::vector<LibraryAlbum>& PhotosScope::albums() {
    if (!albums_) {
        ++fetches_;
        albums_ = library_.albums();
    }
    return *albums_;
}

// Map entries stay in place when others are added, so a returned reference survives later fetches
// for other albums. An empty member set is kept too.
const std::set<std::string>& PhotosScope::memberIdentifiers(const std::string& album) {
    auto found = members_.find(album);
    if (found == members_.end()) {
        ++fetches_;
        found = members_.emplace(album, library_.memberIdentifiers(album)).first;
    }
    return found->second;
}

std::vector<std::string> PhotosScope::albumLocalIdentifiers(
    const std::vector<std::string>& albumIds) const {
    std::vector<std::string> result;
    for (const std::string& id : albumIds) {
        if (std::optional<std::string> local = codec_.albumLocalIdentifier(id)) {
            result.push_back(std::move(*local));
        }
    }
    return result;
}

// Hidden albums are tested first and win: a photo in both a hidden and a chosen album is not
// shown. In chosen mode, a list in which no id opens matches nothing, so the photo stays out.
bool PhotosScope::ruleSetShows(const PhotosRules& rules, const std::string& asset) {
    for (const std::string& album : albumLocalIdentifiers(rules.hiddenAlbumIds)) {
        if (memberIdentifiers(album).contains(asset)) {
            return false;
        }
    }
    if (rules.albums.mode == PhotosAlbumsMode::all) {
        return true;
    }
    for (const std::string& album : albumLocalIdentifiers(rules.albums.albumIds)) {
        if (memberIdentifiers(album).contains(asset)) {
            return true;
        }
    }
    return false;
}

// The tests on the asset's own fields come first because they cost no library call; ruleSetShows
// may fetch member sets.
bool PhotosScope::canSeeAsset(const LibraryAsset& asset) {
    if (policy_.access == AccessLevel::off || policy_.ruleSets.empty()) {
        return false;
    }
    if (asset.isHidden && !includesHiddenPhotos()) {
        return false;
    }
    if (asset.isScreenshot && !includesScreenshots()) {
        return false;
    }
    // Once a window applies, an undated photo can't be shown to lie inside it and is refused. A
    // photo dated exactly at the start passes.
    if (windowStart_ && (!asset.creationDate || *asset.creationDate < *windowStart_)) {
        return false;
    }
    // Each rule set is asked separately. If one has chosen album A and another album B, the photo
    // must be in both.
    for (const PhotosRules& rules : policy_.ruleSets) {
        if (!ruleSetShows(rules, asset.localIdentifier)) {
            return false;
        }
    }
    return true;
}

std::optional<LibraryAlbum> PhotosScope::album(const std::string& albumLocalIdentifier) {
    for (const LibraryAlbum& album : albums()) {
        if (album.localIdentifier == albumLocalIdentifier) {
            return album;
        }
    }
    return std::nullopt;
}

// The album must be in the library's list before createdAlbums_ counts, so one the app made that
// is no longer listed is not visible.
bool PhotosScope::canSeeAlbum(const std::string& albumLocalIdentifier) {
    const std::optional<LibraryAlbum> found = album(albumLocalIdentifier);
    if (!found) {
        return false;
    }
    // An album the app created skips the screenshot rule and the hidden and chosen lists below.
    if (createdAlbums_.contains(albumLocalIdentifier)) {
        return true;
    }
    if (found->isScreenshots && !includesScreenshots()) {
        return false;
    }
    // The rule lists hold coded ids, so the local identifier is encoded once here and compared as
    // text.
    const std::string id = codec_.albumId(albumLocalIdentifier);
    for (const PhotosRules& rules : policy_.ruleSets) {
        if (holds(rules.hiddenAlbumIds, id)) {
            return false;
        }
        if (rules.albums.mode == PhotosAlbumsMode::chosen && !holds(rules.albums.albumIds, id)) {
            return false;
        }
    }
    return true;
}

std::vector<LibraryAlbum> PhotosScope::visibleAlbums() {
    std::vector<LibraryAlbum> result;
    const std::vector<LibraryAlbum> all = albums();
    for (const LibraryAlbum& album : all) {
        if (canSeeAlbum(album.localIdentifier)) {
            result.push_back(album);
        }
    }
    return result;
}

// Doesn't test for write access, not even for created albums, so a caller must combine it with
// policy().canWrite(), as handleListAlbums does.
bool PhotosScope::canChangeAlbum(const std::string& albumLocalIdentifier) {
    if (createdAlbums_.contains(albumLocalIdentifier)) {
        return true;
    }
    if (policy_.ruleSets.empty() || !every([](const PhotosRules& r) {
            return r.albumChanges == PhotosAlbumChanges::visible;
        })) {
        return false;
    }
    const std::optional<LibraryAlbum> found = album(albumLocalIdentifier);
    // Smart and shared albums take no changes: the library would leave them as they are while
    // the tool reported the change made.
    if (!found || found->isScreenshots || found->kind != PhotoAlbumKind::album) {
        return false;
    }
    // The `visible` setting reaches no further than what the app can see, so the hidden and chosen
    // lists still decide here.
    return canSeeAlbum(albumLocalIdentifier);
}

// Narrows the walk but grants nothing: handleSearchPhotos still puts each photo through
// canSeeAsset, which applies the other rule sets. An empty vector differs from none: it means
// chosen mode with no id that opens, so the search makes no pass and finds nothing.
std::optional<std::vector<std::optional<std::string>>> PhotosScope::searchAlbums() const {
    for (const PhotosRules& rules : policy_.ruleSets) {
        if (rules.albums.mode == PhotosAlbumsMode::chosen) {
            std::vector<std::optional<std::string>> result;
            for (std::string& local : albumLocalIdentifiers(rules.albums.albumIds)) {
                result.emplace_back(std::move(local));
            }
            return result;
        }
    }
    return std::nullopt;
}

std::vector<std::string> PhotosScope::albumNames(const std::string& assetLocalIdentifier) {
    std::vector<std::string> names;
    std::vector<LibraryAlbum> visible = visibleAlbums();
    // Cutting before the membership test bounds the cost at 200 member sets, which later photos
    // reuse from the cache. A photo held only by the 201st visible album gets no name.
    if (visible.size() > kAlbumNamesLimit) {
        visible.resize(kAlbumNamesLimit);
    }
    for (const LibraryAlbum& album : visible) {
        if (memberIdentifiers(album.localIdentifier).contains(assetLocalIdentifier)) {
            names.push_back(album.title);
        }
    }
    return names;
}

}  // namespace orvell::photos
