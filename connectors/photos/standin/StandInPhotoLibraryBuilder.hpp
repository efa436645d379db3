#pragma once

// StandInPhotoLibraryBuilder: fills a stand-in photo library (StandInPhotoLibrary) the way the
// person's camera and imports would: pictures and videos with their files, folders, albums and
// shared albums. Used by the OrvellPhotosStandIn program and by tests. Not for the connector.
//
// Each file is judged by its bytes (JPEG, PNG, WebP, HEIF pictures; MP4 and QuickTime videos) and
// kept unchanged under a new name in "originals"; its size (upright), length, camera details,
// date and place are read from it unless the caller gives them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/photos/PhotoLibrary.hpp"

namespace orvell::photos {

struct StandInAsset {
    std::string bytes;     // the original file
    std::string fileName;  // as recorded, "IMG_0001.JPG"
    // none: the file's own date, if any. `undated` leaves the asset without a date.
    std::optional<PhotoTime> creationDate;
    bool undated = false;
    std::optional<PhotoLocation> location;  // none: the file's own place, if any
    bool favorite = false;
    bool hidden = false;
    bool selfie = false;
    std::int64_t subtypeMask = 0;  // the photo library's subtype bits
    std::optional<std::string> burstIdentifier;
    bool representsBurst = false;
    // The original is not kept in the folder: the asset lives only in the cloud.
    bool cloudOnly = false;
    std::optional<PhotoTime> addedAt;  // none: now
    // An edited asset: its current render (a picture file) and its adjustment data.
    std::optional<std::string> renderBytes;
    std::optional<std::vector<std::uint8_t>> adjustmentData;
};

class StandInPhotoLibraryBuilder {
public:
    // Makes the library's folder and catalog when they are missing.
    explicit StandInPhotoLibraryBuilder(std::filesystem::path folder);

    // The new asset's local identifier. Throws std::invalid_argument for a file that is not a
    // picture or video the library takes, std::runtime_error when the library cannot be written.
    std::string addAsset(const StandInAsset& asset);
    // A file from disk, under its own name.
    std::string importFile(const std::filesystem::path& file);

    // Folders and albums; `inFolder` none puts them at the top level. The local identifier.
    std::string addFolder(std::optional<std::string> title,
                          const std::optional<std::string>& inFolder = std::nullopt);
    std::string addAlbum(std::optional<std::string> title,
                         const std::optional<std::string>& inFolder = std::nullopt);
    std::string addSharedAlbum(std::optional<std::string> title);
    void addToAlbum(const std::string& album, const std::vector<std::string>& assets);

    // `count` assets made from 64 generated pictures that the rows share, with favourites,
    // hidden ones, screenshots, bursts, undated ones, places and albums among them. The same
    // count gives the same library contents (but for the library's own UUID).
    void generate(std::int64_t count);

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::string addContainer(bool folder, std::optional<std::string> title,
                             const std::optional<std::string>& inFolder, std::int64_t subtype,
                             bool topLevel);

    std::filesystem::path folder_;
};

}  // namespace orvell::photos
