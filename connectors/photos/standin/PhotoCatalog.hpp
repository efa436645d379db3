#pragma once

// The stand-in photo library's files: a folder holding "catalog.sqlite" (WAL) and the folders
// "originals" (files as they came in) and "renders" (edited versions). Shared by the library, its
// changes and its builder; not for the connector.
//
// Tables:
//   meta(key, value)                 "libraryUUID" → the library's upper-case UUID
//   assets(id, local_id, creation_ms, added_ms, media_type, subtype_mask, burst_id,
//          represents_burst, selfie, pixel_width, pixel_height, duration, favorite, hidden,
//          latitude, longitude, file_name, file_type, original_file, render_file,
//          adjustment_data, camera_make, camera_model, lens_model, focal_length, aperture,
//          exposure_time, iso, deleted)
//       media_type 1 image, 2 video; subtype_mask in the photo library's bits; times in
//       milliseconds since 1970; original_file relative to originals/, render_file to renders/;
//       deleted rows are left out of every read.
//   folders(id, local_id, title, parent_id, position, deleted)
//   albums(id, local_id, title, subtype, folder_id, top_level, position, deleted)
//       subtype 2 the person's album, 101 a shared album; top_level 1: listed at the top of the
//       album tree when folder_id is NULL (shared albums are 0).
//   members(album_id, asset_id, position)
//   changes(sequence, asset_id, at_ms)  one row per asset added, in order
// The eight smart albums are not stored: their members follow from asset columns.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvell::photos::standin {

inline constexpr std::string_view kCatalogFile = "catalog.sqlite";
inline constexpr std::string_view kOriginalsFolder = "originals";
inline constexpr std::string_view kRendersFolder = "renders";

// Subtype bits of assets.
inline constexpr std::int64_t kPanoramaBit = 1;
inline constexpr std::int64_t kHdrBit = 2;
inline constexpr std::int64_t kScreenshotBit = 4;
inline constexpr std::int64_t kLivePhotoBit = 8;
inline constexpr std::int64_t kDepthEffectBit = 16;
inline constexpr std::int64_t kHighFrameRateBit = 131072;
inline constexpr std::int64_t kTimeLapseBit = 262144;
inline constexpr std::int64_t kScreenRecordingBit = 524288;
inline constexpr std::int64_t kCinematicBit = 2097152;

inline constexpr std::int64_t kAlbumSubtypeRegular = 2;
inline constexpr std::int64_t kAlbumSubtypeShared = 101;

// Milliseconds since 1970 from seconds, rounded, saturating at the 64-bit ends (NaN gives 0).
std::int64_t millisecondsFromSeconds(double seconds);
double secondsFromMilliseconds(std::int64_t milliseconds);

class CatalogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One connection to a catalog. Not shared between threads.
class CatalogConnection {
public:
    enum class Mode { readWrite, create };
    // Throws CatalogError when the file cannot be opened read-write (or created).
    CatalogConnection(const std::filesystem::path& file, Mode mode);
    ~CatalogConnection();
    CatalogConnection(const CatalogConnection&) = delete;
    CatalogConnection& operator=(const CatalogConnection&) = delete;

    sqlite3* handle() const { return db_; }
    void execute(std::string_view sql);
    // Creates the tables and the library UUID when missing.
    void createSchema();

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement with values bound by position (from 1).
class Statement {
public:
    Statement(const CatalogConnection& connection, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::vector<std::uint8_t>& value);
    Statement& bindNull(int index);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bindNull(index);
    }

    // True while a row is there.
    bool step();
    void run();  // steps to the end
    void reset();

    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;
    std::optional<double> optionalReal(int column) const;
    std::vector<std::uint8_t> blob(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

}  // namespace orvell::photos::standin
