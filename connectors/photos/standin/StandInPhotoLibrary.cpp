/*
 * Answers album, asset, picture and video-frame requests from a folder with a SQLite catalog and
 * the media files it names. Each call that reads the catalog opens its own connection, so no
 * database handle is kept between calls. Listings turn a query or an album into SQL conditions
 * over the assets table, named a, and its rows into LibraryAsset values. Pictures and frames look
 * the asset up, open its file beneath the library folder and decode it before a deadline. Catalog
 * failures give empty answers in listings but PhotoLibraryError in picture and frame calls.
 * requestAuthorization creates what the others read.
 */
#include "connectors/photos/standin/StandInPhotoLibrary.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "connectors/photos/standin/PhotoCatalog.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/image/ImageThumbnails.hpp"
#include "platform/image/ImagingError.hpp"

namespace orvell::photos {

using namespace standin;

namespace {

constexpr std::string_view kNoImage = "Photos didn't make an image.";
constexpr std::string_view kNoFrames = "The video's frames couldn't be read.";
// 30 days. The LL matters: the product, 2,592,000,000, doesn't fit in a 32-bit int.
constexpr std::int64_t kRecentlyAddedMilliseconds = 30LL * 86'400'000;

// assetFrom reads these by position, so a column added or moved here has to be matched there.
constexpr std::string_view kAssetColumns =
    "a.local_id, a.creation_ms, a.media_type, a.subtype_mask, a.burst_id, a.represents_burst, "
    "a.pixel_width, a.pixel_height, a.duration, a.favorite, a.hidden, a.latitude, a.longitude";

std::int64_t subtypeBits(PhotoSubtype subtype) {
    switch (subtype) {
        case PhotoSubtype::screenshot:
            return kScreenshotBit;
        case PhotoSubtype::panorama:
            return kPanoramaBit;
        case PhotoSubtype::hdr:
            return kHdrBit;
        case PhotoSubtype::portrait:
            return kDepthEffectBit;
        case PhotoSubtype::livePhoto:
            return kLivePhotoBit;
        case PhotoSubtype::burst:
            // A burst is recorded in columns of its own, not in the mask. Callers have to test for
            // it separately, because a mask test with 0 is true for every asset.
            return 0;
        case PhotoSubtype::screenRecording:
            return kScreenRecordingBit;
        case PhotoSubtype::slowMotion:
            return kHighFrameRateBit;
        case PhotoSubtype::timeLapse:
            return kTimeLapseBit;
        case PhotoSubtype::cinematic:
            return kCinematicBit;
    }
    return 0;
}

// Expects a statement standing on a row selected with kAssetColumns. A missing creation time or
// position stays absent instead of becoming 0.
LibraryAsset assetFrom(const Statement& row) {
    LibraryAsset asset;
    asset.localIdentifier = row.text(0);
    if (!row.isNull(1)) {
        asset.creationDate = secondsFromMilliseconds(row.integer(1));
    }
    const std::int64_t mediaType = row.integer(2);
    const std::int64_t mask = row.integer(3);
    // Video is tested first, so a video stays one even if its mask has the Live Photo bit.
    if (mediaType == 2) {
        asset.mediaType = PhotoMediaType::video;
    } else if ((mask & kLivePhotoBit) != 0 && mediaType >= 0 && mediaType <= 3) {
        asset.mediaType = PhotoMediaType::livePhoto;
    } else {
        asset.mediaType = PhotoMediaType::photo;
    }
    const bool burst = !row.isNull(4) || row.integer(5) != 0;
    asset.pixelWidth = row.integer(6);
    asset.pixelHeight = row.integer(7);
    asset.duration = row.real(8);
    asset.isFavorite = row.integer(9) != 0;
    asset.isHidden = row.integer(10) != 0;
    asset.isScreenshot = (mask & kScreenshotBit) != 0;
    // Both halves are needed; a lone latitude gives no location.
    if (!row.isNull(11) && !row.isNull(12)) {
        asset.location = PhotoLocation{row.real(11), row.real(12)};
    }
    for (const auto& entry : JsonEnum<PhotoSubtype>::cases) {
        const PhotoSubtype subtype = entry.value;
        const std::int64_t bits = subtypeBits(subtype);
        // Burst goes by its own flag, the others by their bit. A mask of 6 therefore yields HDR
        // (2) and screenshot (4), in the order of the enum's cases.
        if (subtype == PhotoSubtype::burst ? burst : (mask & bits) == bits) {
            asset.subtypes.push_back(subtype);
        }
    }
    return asset;
}

struct SmartAlbum {
    std::int64_t subtype;
    std::string_view title;
    std::string_view predicate;  // over the assets table as "a"
};

// albums() lists them in this order. The numbers in the mask tests are the subtype bits of
// PhotoCatalog.hpp: 8 Live Photo, 1 panorama, 16 depth effect, 4 screenshot.
constexpr SmartAlbum kSmartAlbums[] = {
    {203, "Favorites", "a.favorite = 1"},
    {206, "Recently Added", ""},  // by the time each asset came in, filled in at query time
    {202, "Videos", "a.media_type = 2"},
    {210, "Selfies", "a.selfie = 1"},
    {213, "Live Photos", "(a.subtype_mask & 8) != 0"},
    {201, "Panoramas", "(a.subtype_mask & 1) != 0"},
    {212, "Portrait", "(a.subtype_mask & 16) != 0"},
    {211, "Screenshots", "(a.subtype_mask & 4) != 0"},
};

// Wall-clock time, because it is compared with the stored added_ms.
std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The way to get a smart album's condition: the table's own text is empty for 206, whose limit
// moves with the clock and is worked out anew at each call.
std::string smartPredicate(const SmartAlbum& album) {
    if (album.subtype == 206) {
        return "a.added_ms >= " + std::to_string(nowMilliseconds() - kRecentlyAddedMilliseconds);
    }
    return std::string(album.predicate);
}

// The condition that keeps an album's assets, or none when no album has that identifier. Only
// numbers of our own making go into the text.
std::optional<std::string> albumCondition(const CatalogConnection& db, const std::string& album) {
    // Smart albums have no rows in albums, so they are matched by their computed identifiers
    // before the table is asked.
    for (const SmartAlbum& smart : kSmartAlbums) {
        if (album == StandInPhotoLibrary::smartAlbumIdentifier(smart.subtype)) {
            return smartPredicate(smart);
        }
    }
    Statement find(db, "SELECT id FROM albums WHERE local_id = ? AND deleted = 0");
    find.bind(1, album);
    if (!find.step()) {
        return std::nullopt;
    }
    // For row 7 this is "a.id IN (SELECT asset_id FROM members WHERE album_id = 7)". It doesn't
    // filter hidden or deleted assets; the query around it has to.
    return "a.id IN (SELECT asset_id FROM members WHERE album_id = " +
           std::to_string(find.integer(0)) + ")";
}

// The condition must not be empty, as it follows an AND, and it has to use the alias a. Hidden
// assets aren't counted.
std::int64_t countAssets(const CatalogConnection& db, const std::string& condition) {
    Statement count(
        db, "SELECT count(*) FROM assets a WHERE a.deleted = 0 AND a.hidden = 0 AND " + condition);
    count.step();
    return count.integer(0);
}

// One asset as the single-asset look-up finds it, hidden or not.
struct AssetRow {
    std::int64_t mediaType = 1;
    std::string originalFile;
    std::optional<std::string> renderFile;
    double duration = 0;
    std::optional<std::string> fileName;
    std::optional<std::string> fileType;
    bool edited = false;
    CameraDetails camera;
};

// Columns are read by position, in the order of the SELECT. An unknown or deleted asset gives
// none, while a catalog failure is thrown to the caller.
std::optional<AssetRow> lookUp(const CatalogConnection& db, const std::string& asset) {
    Statement find(db,
                   "SELECT media_type, original_file, render_file, duration, file_name, file_type, "
                   "adjustment_data IS NOT NULL, camera_make, camera_model, lens_model, "
                   "focal_length, aperture, exposure_time, iso "
                   "FROM assets WHERE local_id = ? AND deleted = 0");
    find.bind(1, asset);
    if (!find.step()) {
        return std::nullopt;
    }
    AssetRow row;
    row.mediaType = find.integer(0);
    row.originalFile = find.text(1);
    row.renderFile = find.optionalText(2);
    row.duration = find.real(3);
    row.fileName = find.optionalText(4);
    row.fileType = find.optionalText(5);
    // The query answers whether adjustment data exists, so the blob itself isn't loaded.
    row.edited = find.integer(6) != 0;
    row.camera.make = find.optionalText(7);
    row.camera.model = find.optionalText(8);
    row.camera.lens = find.optionalText(9);
    row.camera.focalLengthMillimetres = find.optionalReal(10);
    row.camera.aperture = find.optionalReal(11);
    row.camera.exposureSeconds = find.optionalReal(12);
    row.camera.iso = find.optionalInteger(13);
    return row;
}

// A file descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Leaves -1 in the source, so that only one object closes the descriptor.
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) {
                ::close(fd_);
            }
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens `relative` inside `folder` for reading: nothing outside the folder is reached, whatever
// the text or the links on the way say, and only a regular file is accepted. Answers the
// descriptor, or the error number (ENOENT when the file is not there).
std::pair<Descriptor, int> openBeneath(const std::filesystem::path& folder,
                                       const std::string& relative) {
    // O_PATH gives a handle that serves only as the starting point of the lookup below.
    Descriptor directory(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        // A missing folder gives ENOENT too, so callers treat it like a missing file.
        return {Descriptor(), errno};
    }
    // Zeroed first, because the kernel refuses the call if fields or bits it doesn't know are set.
    open_how how{};
    // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file check can
    // reject only once it is open. O_NOCTTY keeps a terminal from becoming the process's own.
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // The kernel applies this to every step of the path, so "../x", an absolute path or a link
    // leading out of the folder fails. A check of the text alone would miss links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, directory.get(), relative.c_str(), &how, sizeof how);
    if (fd < 0) {
        // errno is copied into the pair before the directory's destructor makes another system
        // call.
        return {Descriptor(), errno};
    }
    Descriptor file(static_cast<int>(fd));
    struct stat status {};
    // Asks about the open descriptor, not the path, so the file checked is the file that will be
    // read.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return {Descriptor(), EINVAL};
    }
    return {std::move(file), 0};
}

// Settings shared by the still of a video and its frame series. With the default tolerance of 0 no
// deviation in time is granted; videoFrames passes its own.
VideoFrameOptions videoOptions(std::int64_t maxPixels, double toleranceSeconds = 0) {
    VideoFrameOptions options;
    options.toleranceSeconds = toleranceSeconds;
    options.formats = "mov,mp4,m4a,3gp,3g2,mj2";
    options.codecs = "h264,hevc,mpeg4";
    options.maximumPixels = maxPixels;
    options.maximumSourcePixels = 100'000'000;
    return options;
}

// Puts VideoFrameSource behind the VideoFrames interface, so the constructor's opener can supply
// another source.
class SourceFrames final : public VideoFrames {
public:
    SourceFrames(int descriptor, const VideoFrameOptions& options, Deadline deadline)
        : source_(descriptor, options, deadline) {}
    DecodedImage frameNear(double seconds, Deadline deadline) override {
        return source_.frameNear(seconds, deadline);
    }

private:
    VideoFrameSource source_;
};

std::unique_ptr<VideoFrames> openSourceFrames(int descriptor, const VideoFrameOptions& options,
                                              VideoFrames::Deadline deadline) {
    return std::make_unique<SourceFrames>(descriptor, options, deadline);
}

}  // namespace

std::filesystem::path StandInPhotoLibrary::defaultFolder() {
    return applicationSupportFolder() / "Orvell Stand-ins" / "Photos Library";
}

// An empty opener means the built-in one. The parameter is tested before it is moved from.
StandInPhotoLibrary::StandInPhotoLibrary(std::filesystem::path folder, VideoFramesOpener openVideo)
    : folder_(std::move(folder)), openVideo_(openVideo ? std::move(openVideo) : openSourceFrames) {}

// Pads the number to 12 digits: 203 gives "00000000-0000-0000-0000-000000000203/L0/040". More than
// 12 digits would make the count of zeros wrap around.
std::string StandInPhotoLibrary::smartAlbumIdentifier(std::int64_t subtype) {
    std::string digits = std::to_string(subtype);
    return "00000000-0000-0000-0000-" + std::string(12 - digits.size(), '0') + digits + "/L0/040";
}

std::filesystem::path StandInPhotoLibrary::catalogFile() const {
    return folder_ / kCatalogFile;
}

// Works the answer out from the disk each time: no folder means not determined, a usable catalog
// means authorized, and a folder without one means denied. It creates nothing, since readWrite
// mode doesn't make a missing file.
PhotosAuthorization StandInPhotoLibrary::authorization() {
    std::error_code error;
    if (!std::filesystem::is_directory(folder_, error)) {
        // A folder that isn't there is the normal first state. Other errors, such as no permission
        // to look, count as denied.
        return error && error != std::errc::no_such_file_or_directory
                   ? PhotosAuthorization::denied
                   : PhotosAuthorization::notDetermined;
    }
    try {
        CatalogConnection db(catalogFile(), CatalogConnection::Mode::readWrite);
        // Opening isn't enough: a database without the tables opens well but fails to prepare
        // this. An empty meta table still passes.
        Statement check(db, "SELECT count(*) FROM meta");
        check.step();
        return PhotosAuthorization::authorized;
    } catch (const CatalogError&) {
        return PhotosAuthorization::denied;
    }
}

// Creates the library only from the undetermined state, so a damaged or unreadable one is left as
// it is and stays denied.
PhotosAuthorization StandInPhotoLibrary::requestAuthorization() {
    const PhotosAuthorization now = authorization();
    if (now != PhotosAuthorization::notDetermined) {
        return now;
    }
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    // Restricts the folder to its owner before the catalog is put in it.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
    std::filesystem::create_directory(folder_ / kOriginalsFolder, error);
    std::filesystem::create_directory(folder_ / kRendersFolder, error);
    try {
        CatalogConnection db(catalogFile(), CatalogConnection::Mode::create);
        db.createSchema();
    } catch (const CatalogError&) {
    }
    // Errors of the steps above are dropped because this fresh check shows whether the result can
    // be used.
    return authorization();
}

// Lists stored albums in tree order, then those outside the tree, then the smart ones. A catalog
// error at any point gives an empty list, not a partial one.
std::vector<LibraryAlbum> StandInPhotoLibrary::albums() {
    std::vector<LibraryAlbum> result;
    try {
        CatalogConnection db(catalogFile(), CatalogConnection::Mode::readWrite);
        Statement memberCount(db,
                              "SELECT count(*) FROM members m JOIN assets a ON a.id = m.asset_id "
                              "WHERE m.album_id = ? AND a.deleted = 0 AND a.hidden = 0");
        auto userAlbum = [&](std::int64_t row, std::string localId,
                             const std::optional<std::string>& title, PhotoAlbumKind kind,
                             std::vector<std::string> path) {
            // One prepared statement serves every album. It has to be reset first, as SQLite
            // refuses to bind to a statement that has been stepped.
            memberCount.reset();
            memberCount.bind(1, row);
            memberCount.step();
            LibraryAlbum album;
            album.localIdentifier = std::move(localId);
            album.title = title && !title->empty() ? *title : "Untitled Album";
            album.kind = kind;
            album.count = memberCount.integer(0);
            album.folderPath = std::move(path);
            return album;
        };

        // Pass 1: the album tree, folders opened to a depth of 8.
        std::set<std::string> seen;
        struct Entry {
            bool isFolder;
            std::int64_t row;
            std::string localId;
            std::optional<std::string> title;
        };
        std::function<void(std::optional<std::int64_t>, int, const std::vector<std::string>&)>
            walk = [&](std::optional<std::int64_t> folder, int depth,
                       const std::vector<std::string>& path) {
                // Rows are copied and the statement ends with the inner block, so no query stays
                // open while the walk goes deeper.
                std::vector<Entry> entries;
                {
                    // IS is needed in place of =, because at the top ?1 is NULL and = NULL matches
                    // no row. Column 5 is the position and 2 the id, so folders and albums mix by
                    // position and ties keep one order.
                    Statement children(
                        db,
                        "SELECT 1, id, local_id, title, position FROM folders "
                        "WHERE deleted = 0 AND parent_id IS ?1 "
                        "UNION ALL SELECT 0, id, local_id, title, position FROM albums "
                        "WHERE deleted = 0 AND folder_id IS ?1 AND (?1 IS NOT NULL OR top_level = "
                        "1) "
                        "ORDER BY 5, 2");
                    // An empty folder binds NULL, which selects the top level; there, only albums
                    // marked top_level are taken.
                    children.bind(1, folder);
                    while (children.step()) {
                        entries.push_back({children.integer(0) != 0, children.integer(1),
                                           children.text(2), children.optionalText(3)});
                    }
                }
                for (const Entry& entry : entries) {
                    if (!entry.isFolder) {
                        // Marks the album as placed, so that the second pass doesn't list it
                        // again.
                        seen.insert(entry.localId);
                        result.push_back(userAlbum(entry.row, entry.localId, entry.title,
                                                   PhotoAlbumKind::album, path));
                    } else if (depth < 8) {
                        // A copy, so that the next entry starts from this level's path. Up to 8
                        // folder names can build up; albums in deeper folders aren't reached here
                        // and come in the second pass with an empty path.
                        std::vector<std::string> inner = path;
                        inner.push_back(entry.title && !entry.title->empty() ? *entry.title
                                                                             : "Folder");
                        walk(entry.row, depth + 1, inner);
                    }
                }
            };
        walk(std::nullopt, 0, {});

        // Pass 2: every album the tree did not reach, shared albums among them.
        struct Remaining {
            std::int64_t row;
            std::string localId;
            std::optional<std::string> title;
            std::int64_t subtype;
        };
        std::vector<Remaining> remaining;
        {
            Statement all(db,
                          "SELECT id, local_id, title, subtype FROM albums WHERE deleted = 0 "
                          "ORDER BY id");
            while (all.step()) {
                // This also catches albums whose folder is deleted, as the walk doesn't enter it.
                if (!seen.contains(all.text(1))) {
                    remaining.push_back(
                        {all.integer(0), all.text(1), all.optionalText(2), all.integer(3)});
                }
            }
        }
        for (const Remaining& album : remaining) {
            result.push_back(userAlbum(album.row, album.localId, album.title,
                                       album.subtype == kAlbumSubtypeShared ? PhotoAlbumKind::shared
                                                                            : PhotoAlbumKind::album,
                                       {}));
        }

        // Pass 3: the smart albums.
        for (const SmartAlbum& smart : kSmartAlbums) {
            LibraryAlbum album;
            album.localIdentifier = smartAlbumIdentifier(smart.subtype);
            album.title = std::string(smart.title);
            album.kind = PhotoAlbumKind::smart;
            // Goes through smartPredicate, because countAssets can't take the empty text that the
            // table holds for Recently Added.
            album.count = countAssets(db, smartPredicate(smart));
            album.isScreenshots = smart.subtype == 211;
            result.push_back(std::move(album));
        }
    } catch (const CatalogError&) {
        return {};
    }
    return result;
}

// Builds one WHERE text and, beside it, the values for its question marks. Each condition with a
// mark has to add its values at the same point, since they are bound in order. total counts every
// match, whatever the range.
AssetPage StandInPhotoLibrary::assets(const LibraryQuery& query, PositionRange range) {
    AssetPage page;
    try {
        CatalogConnection db(catalogFile(), CatalogConnection::Mode::readWrite);
        std::string where = "a.deleted = 0";
        std::vector<std::int64_t> values;
        if (!query.includeHidden) {
            where += " AND a.hidden = 0";
        }
        // since is included and until is not, so adjoining spans don't share an asset. Comparing
        // with NULL isn't true, so assets without a creation time drop out once either is set.
        if (query.since) {
            where += " AND a.creation_ms >= ?";
            values.push_back(millisecondsFromSeconds(*query.since));
        }
        if (query.until) {
            where += " AND a.creation_ms < ?";
            values.push_back(millisecondsFromSeconds(*query.until));
        }
        if (query.favoritesOnly) {
            where += " AND a.favorite = 1";
        }
        // photo goes by the stored type and so includes Live Photos, which are images with an
        // extra bit.
        if (query.mediaType == PhotoMediaType::photo) {
            where += " AND a.media_type = 1";
        } else if (query.mediaType == PhotoMediaType::video) {
            where += " AND a.media_type = 2";
        } else if (query.mediaType == PhotoMediaType::livePhoto) {
            where += " AND (a.subtype_mask & 8) != 0";
        }
        // All wanted subtypes have to be present: HDR and screenshot make 2 | 4 = 6, and an asset
        // with only 4 fails since 4 & 6 is 4. Burst adds no bit, so it gets its own condition.
        std::int64_t mask = 0;
        bool burst = false;
        for (PhotoSubtype subtype : query.subtypes) {
            mask |= subtypeBits(subtype);
            burst = burst || subtype == PhotoSubtype::burst;
        }
        if (mask != 0) {
            where += " AND (a.subtype_mask & ?) = ?";
            values.push_back(mask);
            values.push_back(mask);
        }
        if (burst) {
            where += " AND a.burst_id IS NOT NULL";
        }
        if (query.albumLocalIdentifier) {
            const std::optional<std::string> album =
                albumCondition(db, *query.albumLocalIdentifier);
            // An unknown album gives an empty page with total 0, not every asset.
            if (!album) {
                return page;
            }
            where += " AND " + *album;
        }
        // Used for both queries, so they filter alike. Answers the next free index, where LIMIT
        // and OFFSET follow.
        auto bindAll = [&](Statement& statement) {
            int index = 1;
            for (std::int64_t value : values) {
                statement.bind(index++, value);
            }
            return index;
        };
        {
            Statement count(db, "SELECT count(*) FROM assets a WHERE " + where);
            bindAll(count);
            count.step();
            page.total = count.integer(0);
        }
        // Cuts the range to what exists: with 120 matches, 100 to 150 becomes LIMIT 20 OFFSET 100.
        // A range that starts beyond the end still reports the total, with no assets.
        const std::int64_t first = std::max<std::int64_t>(range.first, 0);
        const std::int64_t upper = std::min(page.total, range.end);
        if (first >= upper) {
            return page;
        }
        const char* order = query.ascending ? "ASC" : "DESC";
        // The id settles ties between equal times; without it an asset could show up on two pages
        // or on none. order is one of two fixed words, so no outside text enters the SQL.
        Statement select(db, "SELECT " + std::string(kAssetColumns) + " FROM assets a WHERE " +
                                 where + " ORDER BY a.creation_ms " + order + ", a.id " + order +
                                 " LIMIT ? OFFSET ?");
        const int next = bindAll(select);
        select.bind(next, upper - first).bind(next + 1, first);
        while (select.step()) {
            page.assets.push_back(assetFrom(select));
        }
    } catch (const CatalogError&) {
        return AssetPage{};
    }
    return page;
}

// The answer follows the catalog's row order, not that of the list. A repeated identifier gives
// one asset, and an unknown one is left out.
std::vector<LibraryAsset> StandInPhotoLibrary::assets(
    const std::vector<std::string>& localIdentifiers, bool includeHidden) {
    std::vector<LibraryAsset> result;
    if (localIdentifiers.empty()) {
        return result;
    }
    try {
        CatalogConnection db(catalogFile(), CatalogConnection::Mode::readWrite);
        Statement select(db, "SELECT " + std::string(kAssetColumns) +
                                 " FROM assets a WHERE a.deleted = 0" +
                                 (includeHidden ? "" : " AND a.hidden = 0") +
                                 " AND a.local_id IN (SELECT value FROM json_each(?)) "
                                 "ORDER BY a.id");
        // The list travels as one JSON parameter, so its length doesn't change the SQL or run into
        // SQLite's limit on parameters.
        select.bind(1, encodeJson(localIdentifiers));
        while (select.step()) {
            result.push_back(assetFrom(select));
        }
    } catch (const CatalogError&) {
        return {};
    }
    return result;
}

// Hidden members are included, so the set can be larger than the count albums() gives. Unknown
// albums and catalog errors both give an empty set.
std::set<std::string> StandInPhotoLibrary::memberIdentifiers(const std::string& ofAlbum) {
    std::set<std::string> members;
    try {
        CatalogConnection db(catalogFile(), CatalogConnection::Mode::readWrite);
        const std::optional<std::string> album = albumCondition(db, ofAlbum);
        if (!album) {
            return members;
        }
        Statement select(db, "SELECT a.local_id FROM assets a WHERE a.deleted = 0 AND " + *album);
        while (select.step()) {
            members.insert(select.text(0));
        }
    } catch (const CatalogError&) {
        return {};
    }
    return members;
}

// Shared by image and thumbnail, which differ only in the time limit. The connection closes before
// any file work, so no database handle is held during a slow decode.
DecodedImage StandInPhotoLibrary::picture(const std::string& asset, std::int64_t maxPixels,
                                          std::chrono::seconds limit) {
    std::optional<AssetRow> row;
    try {
        CatalogConnection db(catalogFile(), CatalogConnection::Mode::readWrite);
        row = lookUp(db, asset);
    } catch (const CatalogError&) {
        throw PhotoLibraryError::failed(std::string(kNoImage));
    }
    if (!row) {
        throw PhotoLibraryError::notFound();
    }
    // The current render when there is one and it is still there, else the original.
    std::pair<Descriptor, int> file{Descriptor(), ENOENT};
    if (row->renderFile) {
        file = openBeneath(folder_ / kRendersFolder, *row->renderFile);
    }
    // Starts as ENOENT, so an asset without a render comes here as well. Any failure to open the
    // render leads to the original, and then only the original's error counts.
    if (file.second != 0) {
        file = openBeneath(folder_ / kOriginalsFolder, row->originalFile);
    }
    // A missing file is reported as not downloaded, which thumbnail may answer with a second try.
    // Other errors are final.
    if (file.second == ENOENT) {
        throw PhotoLibraryError::notDownloaded();
    }
    if (file.second != 0) {
        throw PhotoLibraryError::failed(std::string(kNoImage));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    try {
        if (row->mediaType == 2 && !row->renderFile) {
            // file is declared outside the try and outlives frames, so the descriptor stays open
            // while they are read.
            std::unique_ptr<VideoFrames> frames =
                openVideo_(file.first.get(), videoOptions(maxPixels), deadline);
            return frames->frameNear(0, deadline);
        }
        ThumbnailOptions options;
        options.maximumPixels = maxPixels;
        options.allowedFormats = {ImageFormat::jpeg, ImageFormat::png, ImageFormat::webp,
                                  ImageFormat::heif};
        options.maximumSourcePixels = 100'000'000;
        options.deadline = deadline;
        return ImageThumbnails::fromDescriptor(file.first.get(), options);
    } catch (const ImagingError& error) {
        // Running out of time is reported like a missing file, so that thumbnail can try again
        // with more time.
        if (error.failure() == ImagingFailure::timedOut) {
            throw PhotoLibraryError::notDownloaded();
        }
        throw PhotoLibraryError::failed(std::string(kNoImage));
    }
}

DecodedImage StandInPhotoLibrary::image(const std::string& asset, std::int64_t maxPixels) {
    return picture(asset, maxPixels, requestTimeLimit);
}

// With allowDownload off, or on any other error, the first failure is passed on. With it on, the
// call may take both time limits in turn.
DecodedImage StandInPhotoLibrary::thumbnail(const std::string& asset, std::int64_t maxPixels,
                                            bool allowDownload) {
    try {
        return picture(asset, maxPixels, thumbnailTimeLimit);
    } catch (const PhotoLibraryError& error) {
        // Not in time (or not here): ask for it as a full image, with that request's longer wait.
        if (error.kind() != PhotoLibraryErrorKind::notDownloaded || !allowDownload) {
            throw;
        }
    }
    return picture(asset, maxPixels, requestTimeLimit);
}

void StandInPhotoLibrary::prepareThumbnails(const std::vector<std::string>&, std::int64_t) {
    // Nothing to warm: each thumbnail is decoded from its file straight at its final size
    // (shrink-on-load), which costs about what reading a cached copy from disk would.
}

// An unknown asset and an unreadable catalog both answer none; the caller can't tell them apart.
std::optional<AssetFileInfo> StandInPhotoLibrary::fileInfo(const std::string& asset) {
    try {
        CatalogConnection db(catalogFile(), CatalogConnection::Mode::readWrite);
        const std::optional<AssetRow> row = lookUp(db, asset);
        if (!row) {
            return std::nullopt;
        }
        return AssetFileInfo{row->fileName, row->fileType, row->edited};
    } catch (const CatalogError&) {
        return std::nullopt;
    }
}

std::optional<CameraDetails> StandInPhotoLibrary::cameraDetails(const std::string& asset) {
    try {
        CatalogConnection db(catalogFile(), CatalogConnection::Mode::readWrite);
        const std::optional<AssetRow> row = lookUp(db, asset);
        // Comparing with an empty CameraDetails turns a record without a single detail into none.
        // Videos answer none even if details are stored.
        if (!row || row->mediaType != 1 || row->camera == CameraDetails{}) {
            return std::nullopt;
        }
        return row->camera;
    } catch (const CatalogError&) {
        return std::nullopt;
    }
}

// Cuts the video into count equal parts and takes a frame from the middle of each. Frames that
// fail are left out, so the answer may be shorter than asked for.
std::vector<VideoFrame> StandInPhotoLibrary::videoFrames(const std::string& asset,
                                                         std::int64_t count,
                                                         std::int64_t maxPixels) {
    std::optional<AssetRow> row;
    try {
        CatalogConnection db(catalogFile(), CatalogConnection::Mode::readWrite);
        row = lookUp(db, asset);
    } catch (const CatalogError&) {
        throw PhotoLibraryError::failed(std::string(kNoFrames));
    }
    if (!row) {
        throw PhotoLibraryError::notFound();
    }
    if (row->mediaType != 2) {
        throw PhotoLibraryError::unsupported("That isn't a video.");
    }
    // Frames come from the original even when the asset has a render.
    std::pair<Descriptor, int> file = openBeneath(folder_ / kOriginalsFolder, row->originalFile);
    if (file.second == ENOENT) {
        throw PhotoLibraryError::notDownloaded();
    }
    if (file.second != 0) {
        throw PhotoLibraryError::failed(std::string(kNoFrames));
    }
    // One deadline for the whole request.
    const auto deadline = std::chrono::steady_clock::now() + requestTimeLimit;
    std::vector<VideoFrame> frames;
    try {
        std::unique_ptr<VideoFrames> video =
            openVideo_(file.first.get(), videoOptions(maxPixels, frameToleranceSeconds), deadline);
        // The middles avoid the very start and end: 4 frames of 10 seconds are taken at 1.25,
        // 3.75, 6.25 and 8.75. The least length of 0.1 covers an unknown duration: with 0 stored,
        // a single frame is asked for at 0.05.
        const double length = std::max(0.1, row->duration);
        for (std::int64_t i = 0; i < count; ++i) {
            const double seconds =
                (static_cast<double>(i) + 0.5) * length / static_cast<double>(count);
            try {
                // Reports the time asked for, not the exact time of the frame found.
                frames.push_back({video->frameNear(seconds, deadline), seconds});
            } catch (const ImagingError& error) {
                // After a timeout the shared deadline has passed, so further tries are pointless.
                // Any other failure costs only this frame.
                if (error.failure() == ImagingFailure::timedOut) {
                    break;  // what came in time is the answer
                }
            }
        }
    } catch (const ImagingError&) {
    }
    // Reached also when the video couldn't be opened, since that error is swallowed above, and
    // when count is 0 or less. A returned list therefore has at least one frame.
    if (frames.empty()) {
        throw PhotoLibraryError::failed(std::string(kNoFrames));
    }
    std::stable_sort(frames.begin(), frames.end(), [](const VideoFrame& a, const VideoFrame& b) {
        return a.seconds < b.seconds;
    });
    return frames;
}

}  // namespace orvell::photos
