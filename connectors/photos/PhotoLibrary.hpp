#pragma once

// PhotoLibrary: everything the Photos connector, its tools, its diagnostics and the content
// indexer ask of the photo library, in the library's own local identifiers and small value
// records. Nothing here knows about apps, rules or sealed ids. Every operation runs on the
// caller's thread; implementations are safe to call from several threads at once.
//
// Points in time are seconds since 1970 (UTC) as doubles. Images are decoded within the call and
// owned by the caller.

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/schemas/PhotoEdit.hpp"
#include "kit/schemas/PhotoLocation.hpp"
#include "kit/schemas/PhotosSchema.hpp"
#include "kit/schemas/PhotosViewingSchema.hpp"
#include "platform/image/DecodedImage.hpp"

namespace orvell::photos {

// Seconds since 1970-01-01 00:00 UTC.
using PhotoTime = double;

// The app's access to the photo library at the read-and-write level.
enum class PhotosAuthorization { notDetermined, denied, restricted, limited, authorized };

// What the connector's manifest reports for an access level, and the scope text that goes with
// it ("limited", "all" or none).
PermissionStatus permissionStatus(PhotosAuthorization authorization);
std::optional<std::string> authorizationScope(PhotosAuthorization authorization);
// Only these two let the connector serve tools.
bool allowsTools(PhotosAuthorization authorization);

enum class PhotoLibraryErrorKind { unsupported, failed, notFound, notDownloaded, declined };

// The one failure of PhotoLibrary. what() is the sentence the app is shown.
class PhotoLibraryError : public std::runtime_error {
public:
    static PhotoLibraryError unsupported(std::string text);
    static PhotoLibraryError failed(std::string text);
    static PhotoLibraryError notFound();
    static PhotoLibraryError notDownloaded();
    static PhotoLibraryError declined();

    PhotoLibraryErrorKind kind() const { return kind_; }
    // The payload of unsupported and failed; empty for the other kinds.
    const std::string& text() const { return text_; }
    std::string errorDescription() const { return what(); }

    bool operator==(const PhotoLibraryError& other) const {
        return kind_ == other.kind_ && text_ == other.text_;
    }

private:
    PhotoLibraryError(PhotoLibraryErrorKind kind, std::string text);
    PhotoLibraryErrorKind kind_;
    std::string text_;
};

// Selects and orders assets. Defaults select every visible asset, newest first.
struct LibraryQuery {
    std::optional<std::string> albumLocalIdentifier;
    std::optional<PhotoTime> since;  // created at or after
    std::optional<PhotoTime> until;  // created strictly before
    bool favoritesOnly = false;
    // photo: photos (Live Photos included); video: videos; livePhoto: only Live Photos.
    std::optional<PhotoMediaType> mediaType;
    bool includeHidden = false;
    std::vector<PhotoSubtype> subtypes;  // every one of them must be carried
    bool ascending = false;              // oldest first when set

    bool operator==(const LibraryQuery&) const = default;
};

struct LibraryAlbum {
    std::string localIdentifier;
    std::string title;  // "Untitled Album" when it has none
    PhotoAlbumKind kind = PhotoAlbumKind::album;
    std::int64_t count = 0;  // hidden assets not counted
    bool isScreenshots = false;
    std::vector<std::string> folderPath;  // outermost folder first

    bool operator==(const LibraryAlbum&) const = default;
};

struct LibraryAsset {
    std::string localIdentifier;
    std::optional<PhotoTime> creationDate;
    PhotoMediaType mediaType = PhotoMediaType::photo;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    double duration = 0;  // seconds; 0 for photos
    bool isFavorite = false;
    bool isHidden = false;
    bool isScreenshot = false;
    std::optional<PhotoLocation> location;
    std::vector<PhotoSubtype> subtypes;  // in the enumeration's order, no repeats

    bool operator==(const LibraryAsset&) const = default;
};

struct AssetFileInfo {
    std::optional<std::string> fileName;
    std::optional<std::string> fileType;  // uniform type identifier
    bool edited = false;

    bool operator==(const AssetFileInfo&) const = default;
};

// Half-open range of positions in an ordered result; `first` is not negative.
struct PositionRange {
    std::int64_t first = 0;
    std::int64_t end = 0;

    bool operator==(const PositionRange&) const = default;
};

struct AssetPage {
    std::vector<LibraryAsset> assets;
    std::int64_t total = 0;
};

struct VideoFrame {
    DecodedImage image;
    double seconds = 0;
};

// Opaque to callers: stored as given and handed back unchanged.
using ChangeToken = std::vector<std::uint8_t>;

struct InsertedAssets {
    std::vector<std::string> localIdentifiers;
    ChangeToken token;
};

class PhotoLibrary {
public:
    virtual ~PhotoLibrary() = default;

    // Operations that can fail throw PhotoLibraryError (insertedAssets may also throw another
    // error of the library); the others answer emptily.
    virtual PhotosAuthorization authorization() = 0;
    virtual PhotosAuthorization requestAuthorization() = 0;
    virtual std::vector<LibraryAlbum> albums() = 0;
    virtual AssetPage assets(const LibraryQuery& query, PositionRange range) = 0;
    virtual std::vector<LibraryAsset> assets(const std::vector<std::string>& localIdentifiers,
                                             bool includeHidden) = 0;
    virtual std::set<std::string> memberIdentifiers(const std::string& ofAlbum) = 0;
    // Fails.
    virtual DecodedImage image(const std::string& asset, std::int64_t maxPixels) = 0;
    // Fails.
    virtual std::string createAlbum(const std::string& named) = 0;
    // Fails.
    virtual void add(const std::vector<std::string>& assets, const std::string& toAlbum) = 0;
    // Fails.
    virtual DecodedImage thumbnail(const std::string& asset, std::int64_t maxPixels,
                                   bool allowDownload) = 0;
    virtual void prepareThumbnails(const std::vector<std::string>& assets,
                                   std::int64_t maxPixels) = 0;
    virtual std::optional<AssetFileInfo> fileInfo(const std::string& asset) = 0;
    virtual std::optional<CameraDetails> cameraDetails(const std::string& asset) = 0;
    // Fails. Frames in increasing `seconds`.
    virtual std::vector<VideoFrame> videoFrames(const std::string& asset, std::int64_t count,
                                                std::int64_t maxPixels) = 0;
    // Fails (all of the change operations below).
    virtual void setFavorite(const std::vector<std::string>& assets, bool favorite) = 0;
    virtual void setHidden(const std::vector<std::string>& assets, bool hidden) = 0;
    virtual void setInfo(const std::string& asset, std::optional<PhotoTime> takenAt,
                         std::optional<PhotoLocation> location, bool clearLocation) = 0;
    virtual void remove(const std::vector<std::string>& assets, const std::string& fromAlbum) = 0;
    virtual void renameAlbum(const std::string& album, const std::string& to) = 0;
    virtual void deleteAlbum(const std::string& album) = 0;
    virtual void deleteAssets(const std::vector<std::string>& assets) = 0;
    virtual std::string saveImage(std::string_view imageFileBytes, std::optional<PhotoTime> takenAt,
                                  const std::optional<std::string>& toAlbum) = 0;
    virtual void edit(const std::string& asset, const PhotoEdit& edit) = 0;
    virtual std::optional<ChangeToken> currentChangeToken() = 0;
    // Fails.
    virtual InsertedAssets insertedAssets(const ChangeToken& since) = 0;
};

}  // namespace orvell::photos
