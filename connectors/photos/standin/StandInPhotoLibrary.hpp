#pragma once

// StandInPhotoLibrary: the photo library of this machine, kept by Orvell itself in a folder
// (PhotoCatalog.hpp): a SQLite catalog and the original files. It answers PhotoLibrary from that
// folder; the changing operations live in StandInPhotoLibraryChanges.cpp.
//
// Access: no library folder is "not determined"; a catalog that cannot be opened read-write is
// "denied"; otherwise "authorized". Asking for access makes an empty library when there is none.
// An original that is missing from the folder stands for a photo that lives only in the cloud.
//
// Every call opens its own catalog connection, so calls from many threads run side by side.
// Originals are opened beneath the originals folder only (no link leads out of it), as regular
// files; pictures decode through the imaging library with JPEG, PNG, WebP and HEIF allowed and
// nothing over 100 megapixels, videos with the MP4 family and H.264, HEVC and MPEG-4 only. A
// picture not decoded in time counts as not downloaded.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "connectors/photos/PhotoLibrary.hpp"
#include "platform/image/VideoFrameSource.hpp"

namespace orvell::photos {

// Still frames of one video; VideoFrameSource in the library, a fake in tests.
class VideoFrames {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    virtual ~VideoFrames() = default;
    virtual DecodedImage frameNear(double seconds, Deadline deadline) = 0;
};

// Opens the frames of the video behind a descriptor (the descriptor stays the caller's). Throws
// ImagingError like VideoFrameSource.
using VideoFramesOpener = std::function<std::unique_ptr<VideoFrames>(
    int descriptor, const VideoFrameOptions& options, VideoFrames::Deadline deadline)>;

class StandInPhotoLibrary final : public PhotoLibrary {
public:
    // applicationSupportFolder() / "Orvell Stand-ins" / "Photos Library".
    static std::filesystem::path defaultFolder();

    explicit StandInPhotoLibrary(std::filesystem::path folder = defaultFolder(),
                                 VideoFramesOpener openVideo = {});

    const std::filesystem::path& folder() const { return folder_; }

    // How long one image or video request may take, and a thumbnail before it is asked for as a
    // full image instead.
    static constexpr std::chrono::seconds requestTimeLimit{30};
    static constexpr std::chrono::seconds thumbnailTimeLimit{10};
    // How far before the time asked for a video frame may be.
    static constexpr double frameToleranceSeconds = 0.5;
    // Smart album subtypes in the order the album list gives them.
    static constexpr std::int64_t smartAlbumSubtypes[] = {203, 206, 202, 210, 213, 201, 212, 211};
    // The fixed local identifier of a smart album.
    static std::string smartAlbumIdentifier(std::int64_t subtype);

    PhotosAuthorization authorization() override;
    PhotosAuthorization requestAuthorization() override;
    std::vector<LibraryAlbum> albums() override;
    AssetPage assets(const LibraryQuery& query, PositionRange range) override;
    std::vector<LibraryAsset> assets(const std::vector<std::string>& localIdentifiers,
                                     bool includeHidden) override;
    std::set<std::string> memberIdentifiers(const std::string& ofAlbum) override;
    DecodedImage image(const std::string& asset, std::int64_t maxPixels) override;
    std::string createAlbum(const std::string& named) override;
    void add(const std::vector<std::string>& assets, const std::string& toAlbum) override;
    DecodedImage thumbnail(const std::string& asset, std::int64_t maxPixels,
                           bool allowDownload) override;
    void prepareThumbnails(const std::vector<std::string>& assets, std::int64_t maxPixels) override;
    std::optional<AssetFileInfo> fileInfo(const std::string& asset) override;
    std::optional<CameraDetails> cameraDetails(const std::string& asset) override;
    std::vector<VideoFrame> videoFrames(const std::string& asset, std::int64_t count,
                                        std::int64_t maxPixels) override;
    void setFavorite(const std::vector<std::string>& assets, bool favorite) override;
    void setHidden(const std::vector<std::string>& assets, bool hidden) override;
    void setInfo(const std::string& asset, std::optional<PhotoTime> takenAt,
                 std::optional<PhotoLocation> location, bool clearLocation) override;
    void remove(const std::vector<std::string>& assets, const std::string& fromAlbum) override;
    void renameAlbum(const std::string& album, const std::string& to) override;
    void deleteAlbum(const std::string& album) override;
    void deleteAssets(const std::vector<std::string>& assets) override;
    std::string saveImage(std::string_view imageFileBytes, std::optional<PhotoTime> takenAt,
                          const std::optional<std::string>& toAlbum) override;
    void edit(const std::string& asset, const PhotoEdit& edit) override;
    std::optional<ChangeToken> currentChangeToken() override;
    InsertedAssets insertedAssets(const ChangeToken& since) override;

    // The catalog's file.
    std::filesystem::path catalogFile() const;

private:
    // The picture behind an asset (its current render, else its original, else the first frame
    // of a video), at most maxPixels on its longest side, decoded within `limit`.
    DecodedImage picture(const std::string& asset, std::int64_t maxPixels,
                         std::chrono::seconds limit = requestTimeLimit);

    std::filesystem::path folder_;
    VideoFramesOpener openVideo_;
};

}  // namespace orvell::photos
