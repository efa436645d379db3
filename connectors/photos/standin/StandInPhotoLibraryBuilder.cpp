/*
 * Builds a photo library on disk: a catalog database beside one subfolder for original files and
 * one for edited renders. The constructor has to lay these out first, because the adding methods
 * open the catalog without creating it. A picture or video is recognised by its bytes, stored
 * under a random name, measured and searched for metadata, then entered as an asset row and a
 * change-history row in one transaction. Bulk generation instead stores 64 files and writes any
 * number of rows that point at them. Between calls the object keeps only the folder path.
 */
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "connectors/photos/standin/PhotoCatalog.hpp"
#include "connectors/photos/standin/PhotoMetadataReader.hpp"
#include "platform/crypto/UUID.hpp"
#include "platform/image/ImageThumbnails.hpp"
#include "platform/image/ImagingError.hpp"
#include "platform/image/VideoFrameSource.hpp"
#include "platform/image/detail/Vips.hpp"

namespace orvell::photos {

using namespace standin;

namespace {

// Counts from the system clock's epoch, the same unit and origin as the catalog's creation_ms,
// added_ms and at_ms columns.
std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Used for folders and albums. Assets build theirs in addAsset instead, because their UUID also
// names the original file.
std::string newLocalIdentifier(std::string_view suffix) {
    return UUID::random().uppercaseString() + std::string(suffix);
}

// Writes a new file of `bytes` (0600, flushed to disk); refuses to replace anything.
void writeNewFile(const std::filesystem::path& file, std::string_view bytes) {
    // O_EXCL makes the call fail when the name is taken, even by a dangling symbolic link, so an
    // existing original can't be overwritten.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::runtime_error("A file of the photo library couldn't be written.");
    }
    std::size_t done = 0;
    // write may take fewer bytes than it was offered, so the loop goes on from `done` until the
    // whole view is on disk. An empty view skips the loop and leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal that arrives before anything was written isn't a failure; the same range is
        // offered again.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A count of zero is treated like an error, otherwise the loop could spin without
        // progress. The partial file is removed so that its name doesn't stand for a complete
        // original.
        if (count <= 0) {
            ::close(fd);
            std::filesystem::remove(file);
            throw std::runtime_error("A file of the photo library couldn't be written.");
        }
        done += static_cast<std::size_t>(count);
    }
    ::fsync(fd);
    ::close(fd);
}

// What the bytes themselves tell about an asset. mediaType is 1 for a picture and 2 for a video,
// width and height are meant for the upright picture, duration is in seconds and stays 0 for
// pictures, and extension includes its dot.
struct MediaFacts {
    std::int64_t mediaType = 1;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double duration = 0;
    std::string extension;
    std::string typeIdentifier;
};

// Having no value means "not a picture the library takes", which addAsset uses as its cue to try
// the bytes as a video.
std::optional<MediaFacts> pictureFacts(std::string_view bytes) {
    const std::optional<ImageFormat> format = ImageThumbnails::formatOf(bytes);
    if (!format) {
        return std::nullopt;
    }
    MediaFacts facts;
    switch (*format) {
        case ImageFormat::jpeg:
            facts.extension = ".jpg";
            facts.typeIdentifier = "public.jpeg";
            break;
        case ImageFormat::png:
            facts.extension = ".png";
            facts.typeIdentifier = "public.png";
            break;
        case ImageFormat::webp:
            facts.extension = ".webp";
            facts.typeIdentifier = "org.webmproject.webp";
            break;
        case ImageFormat::heif:
            facts.extension = ".heic";
            facts.typeIdentifier = "public.heic";
            break;
        // A format can be recognised and still be refused here; only the four above have an
        // extension and type identifier.
        default:
            return std::nullopt;
    }
    // libvips has to be initialised before the first image is opened.
    imaging_detail::startVips();
    try {
        // Opening an image in libvips reads its header and puts off decoding the pixels. Only the
        // size and orientation are asked for, so a large picture costs little here.
        vips::VImage header = vips::VImage::new_from_buffer(
            bytes.data(), bytes.size(), "",
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        facts.width = header.width();
        facts.height = header.height();
        // Exif orientations 5 to 8 turn the picture by a quarter, so the stored sides trade
        // places. A file stored as 344 × 252 with orientation 6 is recorded as 252 × 344.
        if (vips_image_get_orientation_swap(header.get_image())) {
            std::swap(facts.width, facts.height);
        }
    } catch (const vips::VError&) {
        // libvips gathers error text in a buffer of its own; clearing it keeps this failure from
        // showing up in the message of a later one.
        vips_error_clear();
        return std::nullopt;
    }
    return facts;
}

// The video's facts from the file already written at `file`.
std::optional<MediaFacts> videoFacts(const std::filesystem::path& file, std::string_view bytes) {
    // An MP4 or QuickTime file starts with a four-byte box size, the box type "ftyp" at offset 4
    // and the major brand at offset 8. Twelve bytes are the least that hold all three, and the
    // size test keeps both substr calls in range.
    if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") {
        return std::nullopt;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    MediaFacts facts;
    facts.mediaType = 2;
    // The QuickTime brand is padded to four characters, so the two trailing spaces are part of the
    // comparison. Any other brand is recorded as MP4.
    const bool quickTime = bytes.substr(8, 4) == "qt  ";
    facts.extension = quickTime ? ".mov" : ".mp4";
    facts.typeIdentifier = quickTime ? "com.apple.quicktime-movie" : "public.mpeg-4";
    try {
        // The bytes come from outside, so the demuxers and codecs that may be tried are narrowed
        // to those of the accepted containers.
        VideoFrameOptions options;
        options.formats = "mov,mp4,m4a,3gp,3g2,mj2";
        options.codecs = "h264,hevc,mpeg4";
        options.maximumPixels = 1 << 20;
        // One deadline covers both opening the file and decoding the frame, so the two steps share
        // the 30 seconds instead of getting 30 each.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The source is declared inside the try block so that it is destroyed before either path
        // below closes the descriptor it reads from.
        VideoFrameSource source(fd, options, deadline);
        facts.duration = source.durationSeconds();
        // The size comes from a decoded frame, so a file whose first picture can't be decoded is
        // refused even if its container opens.
        const DecodedImage first = source.frameNear(0, deadline);
        facts.width = first.width();
        facts.height = first.height();
    } catch (const ImagingError&) {
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    return facts;
}

// No identifier gives no row, which the callers store as "top level". An identifier that names
// nothing throws instead, so a mistyped folder can't silently end up at the top. The table name is
// pasted into the SQL and must therefore be a literal from this code.
std::optional<std::int64_t> rowOf(const CatalogConnection& db, std::string_view table,
                                  const std::optional<std::string>& localId) {
    if (!localId) {
        return std::nullopt;
    }
    Statement find(db, "SELECT id FROM " + std::string(table) + " WHERE local_id = ?");
    find.bind(1, *localId);
    if (!find.step()) {
        throw std::invalid_argument("No such folder or album in the photo library.");
    }
    return find.integer(0);
}

// Folders and albums are ordered among each other, so both tables are consulted: with folders up
// to 2 and albums up to 5 the next position is 6. Two empty tables give 1.
std::int64_t nextPosition(const CatalogConnection& db) {
    Statement next(db,
                   "SELECT max(coalesce((SELECT max(position) FROM folders), 0), "
                   "coalesce((SELECT max(position) FROM albums), 0)) + 1");
    next.step();
    return next.integer(0);
}

}  // namespace

// The order matters: the folder must exist before its permissions can be set, and it is closed to
// other users before the subfolders and the catalog appear in it. Running it on an existing folder
// works too, since create_directories accepts one that is already there.
StandInPhotoLibraryBuilder::StandInPhotoLibraryBuilder(std::filesystem::path folder)
    : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::filesystem::create_directories(folder_ / kOriginalsFolder);
    std::filesystem::create_directories(folder_ / kRendersFolder);
    CatalogConnection db(folder_ / kCatalogFile, CatalogConnection::Mode::create);
    db.createSchema();
}

// File work comes first and the catalog last, so a row is written only once the facts about its
// file are known.
std::string StandInPhotoLibraryBuilder::addAsset(const StandInAsset& asset) {
    std::optional<MediaFacts> facts = pictureFacts(asset.bytes);
    // The same UUID names the original file and starts the asset's local identifier, which makes
    // it possible to find one from the other.
    const std::string stem = UUID::random().uppercaseString();
    std::filesystem::path original;
    if (facts) {
        original = folder_ / kOriginalsFolder / (stem + facts->extension);
        writeNewFile(original, asset.bytes);
    } else {
        // videoFacts reads from a path, so the bytes must be on disk before they are known to be a
        // video. The provisional extension is replaced once the container has been told apart.
        original = folder_ / kOriginalsFolder / (stem + ".video");
        writeNewFile(original, asset.bytes);
        facts = videoFacts(original, asset.bytes);
        if (!facts) {
            // The refused bytes were already written, so they are taken away again before the
            // exception leaves.
            std::filesystem::remove(original);
            throw std::invalid_argument("That file isn't a picture or video the library takes.");
        }
        const std::filesystem::path renamed =
            folder_ / kOriginalsFolder / (stem + facts->extension);
        std::filesystem::rename(original, renamed);
        original = renamed;
    }
    // Metadata is read from pictures only. A video starts with an empty record, so its date and
    // place can come only from the caller.
    const PictureMetadata metadata =
        facts->mediaType == 1 ? readPictureMetadata(asset.bytes) : PictureMetadata{};
    std::optional<std::string> render;
    if (asset.renderBytes) {
        // The render has a UUID of its own, unrelated to the original's; the render_file column is
        // what ties the two together.
        render = UUID::random().uppercaseString() + ".jpg";
        writeNewFile(folder_ / kRendersFolder / *render, *asset.renderBytes);
    }
    // The original had to exist until now for its facts to be read. The row below still records
    // its name, so a cloud-only asset is one whose named file is absent.
    if (asset.cloudOnly) {
        std::filesystem::remove(original);
    }

    std::optional<std::int64_t> creation;
    // `undated` outranks everything, then comes the caller's date, then the one in the file. With
    // none of them the creation date stays null.
    if (!asset.undated) {
        if (asset.creationDate) {
            creation = millisecondsFromSeconds(*asset.creationDate);
        } else if (metadata.takenAt) {
            creation = millisecondsFromSeconds(*metadata.takenAt);
        }
    }
    const std::optional<PhotoLocation> place = asset.location ? asset.location : metadata.place;
    const std::string localId = stem + "/L0/001";
    const std::int64_t added =
        asset.addedAt ? millisecondsFromSeconds(*asset.addedAt) : nowMilliseconds();

    CatalogConnection db(folder_ / kCatalogFile, CatalogConnection::Mode::readWrite);
    // IMMEDIATE takes the write lock at once, so another writer is met here and not halfway
    // through. The asset and its history row then become visible together.
    db.execute("BEGIN IMMEDIATE");
    try {
        Statement insert(
            db,
            "INSERT INTO assets (local_id, creation_ms, added_ms, media_type, subtype_mask, "
            "burst_id, represents_burst, selfie, pixel_width, pixel_height, duration, favorite, "
            "hidden, latitude, longitude, file_name, file_type, original_file, render_file, "
            "adjustment_data, camera_make, camera_model, lens_model, focal_length, aperture, "
            "exposure_time, iso) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?)");
        // The bind numbers follow the column list in order, so a column added in the middle shifts
        // every number after it.
        insert.bind(1, localId)
            .bind(2, creation)
            .bind(3, added)
            .bind(4, facts->mediaType)
            .bind(5, asset.subtypeMask)
            .bind(6, asset.burstIdentifier)
            .bind(7, std::int64_t{asset.representsBurst})
            .bind(8, std::int64_t{asset.selfie})
            .bind(9, facts->width)
            .bind(10, facts->height)
            .bind(11, facts->duration)
            .bind(12, std::int64_t{asset.favorite})
            .bind(13, std::int64_t{asset.hidden})
            .bind(14, place ? std::optional<double>(place->latitude) : std::nullopt)
            .bind(15, place ? std::optional<double>(place->longitude) : std::nullopt)
            .bind(16, std::string_view(asset.fileName))
            .bind(17, std::string_view(facts->typeIdentifier))
            .bind(18, original.filename().string())
            .bind(19, render)
            .bind(20, asset.adjustmentData)
            .bind(21, metadata.camera.make)
            .bind(22, metadata.camera.model)
            .bind(23, metadata.camera.lens)
            .bind(24, metadata.camera.focalLengthMillimetres)
            .bind(25, metadata.camera.aperture)
            .bind(26, metadata.camera.exposureSeconds)
            .bind(27, metadata.camera.iso);
        insert.run();
        Statement change(db, "INSERT INTO changes (asset_id, at_ms) VALUES (?, ?)");
        // The row id must be read before this insert runs, because the insert replaces the
        // connection's last row id. The history row carries the asset's added time, so an asset
        // entered with an addedAt of 60 days ago counts as 60 days old in the history too.
        change.bind(1, static_cast<std::int64_t>(sqlite3_last_insert_rowid(db.handle())))
            .bind(2, added)
            .run();
        db.execute("COMMIT");
    } catch (...) {
        // The rollback goes straight to SQLite and its result is dropped, so a failing rollback
        // can't replace the exception being passed on.
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return localId;
}

std::string StandInPhotoLibraryBuilder::importFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::invalid_argument("That file couldn't be read.");
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    StandInAsset asset;
    asset.bytes = std::move(bytes).str();
    // Only the last path component is recorded. The other fields keep their defaults, so date and
    // place come from the file and the added time is now.
    asset.fileName = file.filename().string();
    return addAsset(asset);
}

// Shared by the three public methods below. `folder` chooses the table; `subtype` and `topLevel`
// are used for albums only.
std::string StandInPhotoLibraryBuilder::addContainer(bool folder, std::optional<std::string> title,
                                                     const std::optional<std::string>& inFolder,
                                                     std::int64_t subtype, bool topLevel) {
    CatalogConnection db(folder_ / kCatalogFile, CatalogConnection::Mode::readWrite);
    // Looked up before anything is inserted, so an unknown parent throws and leaves the catalog as
    // it was.
    const std::optional<std::int64_t> parent = rowOf(db, "folders", inFolder);
    const std::string localId = newLocalIdentifier("/L0/040");
    if (folder) {
        Statement insert(
            db, "INSERT INTO folders (local_id, title, parent_id, position) VALUES (?, ?, ?, ?)");
        insert.bind(1, localId).bind(2, title).bind(3, parent).bind(4, nextPosition(db)).run();
    } else {
        Statement insert(db,
                         "INSERT INTO albums (local_id, title, subtype, folder_id, top_level, "
                         "position) VALUES (?, ?, ?, ?, ?, ?)");
        insert.bind(1, localId)
            .bind(2, title)
            .bind(3, subtype)
            .bind(4, parent)
            .bind(5, std::int64_t{topLevel})
            .bind(6, nextPosition(db))
            .run();
    }
    return localId;
}

std::string StandInPhotoLibraryBuilder::addFolder(std::optional<std::string> title,
                                                  const std::optional<std::string>& inFolder) {
    // The 0 and the true are placeholders, since the folder branch reads neither.
    return addContainer(true, std::move(title), inFolder, 0, true);
}

std::string StandInPhotoLibraryBuilder::addAlbum(std::optional<std::string> title,
                                                 const std::optional<std::string>& inFolder) {
    // top_level is set even when the album sits in a folder; the folder_id column alone tells
    // where it is.
    return addContainer(false, std::move(title), inFolder, kAlbumSubtypeRegular, true);
}

std::string StandInPhotoLibraryBuilder::addSharedAlbum(std::optional<std::string> title) {
    // Shared albums differ from regular ones in three ways: their subtype, no parent folder, and
    // top_level 0.
    return addContainer(false, std::move(title), std::nullopt, kAlbumSubtypeShared, false);
}

void StandInPhotoLibraryBuilder::addToAlbum(const std::string& album,
                                            const std::vector<std::string>& assets) {
    CatalogConnection db(folder_ / kCatalogFile, CatalogConnection::Mode::readWrite);
    // rowOf gives no value only when it gets no identifier, and here there is one, so the
    // dereference holds. An unknown album throws before the transaction starts.
    const std::int64_t albumRow = *rowOf(db, "albums", album);
    db.execute("BEGIN IMMEDIATE");
    try {
        // The SELECT yields no row for an identifier that names no asset, so such entries are
        // skipped without an error. The position is the album's present member count: two new
        // assets put into an empty album get 0 and 1.
        Statement insert(db,
                         "INSERT OR IGNORE INTO members (album_id, asset_id, position) "
                         "SELECT ?, id, (SELECT count(*) FROM members WHERE album_id = ?) "
                         "FROM assets WHERE local_id = ?");
        for (const std::string& asset : assets) {
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            insert.reset();
            insert.bind(1, albumRow).bind(2, albumRow).bind(3, asset).run();
        }
        db.execute("COMMIT");
    } catch (...) {
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// The pictures are made before the transaction opens, so the write lock isn't held while they are
// encoded.
void StandInPhotoLibraryBuilder::generate(std::int64_t count) {
    // 64 pictures: most small, every sixteenth 4032 × 3024, one PNG screenshot; JPEGs carry a
    // camera, a date and, for half of them, a place.
    struct Original {
        // The file name inside the originals folder, which many rows will share.
        std::string name;
        MediaFacts facts;
        PictureMetadata metadata;
        bool screenshot = false;
    };
    std::vector<Original> originals;
    imaging_detail::startVips();
    for (int i = 0; i < 64; ++i) {
        // True for pictures 0, 16, 32 and 48.
        const bool large = i % 16 == 0;
        const bool screenshot = i == 5;
        // The small sizes vary with i so that the rows don't all look alike: picture 1 is 328 ×
        // 244 and picture 63 is 824 × 240.
        const int width = large ? 4032 : 320 + 8 * i;
        const int height = large ? 3024 : 240 + 4 * (i % 9);
        // Runs from 40 to 229, which keeps both this value and 255 minus it inside the range of a
        // byte.
        const double shade = 40 + 3 * i;
        // Adding one offset per band to a black image gives a flat colour. The cast is needed
        // because linear produces floating-point pixels.
        vips::VImage picture =
            vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
                .linear({1, 1, 1}, {shade, 255 - shade, 128})
                .cast(VIPS_FORMAT_UCHAR);
        Original original;
        original.screenshot = screenshot;
        std::string bytes;
        if (screenshot) {
            void* buffer = nullptr;
            std::size_t size = 0;
            picture.write_to_buffer(".png", &buffer, &size);
            // The buffer belongs to GLib's allocator, so its contents are copied out before g_free
            // releases it.
            bytes.assign(static_cast<const char*>(buffer), size);
            g_free(buffer);
            original.name = "generated-" + std::to_string(i) + ".png";
        } else {
            void* buffer = nullptr;
            std::size_t size = 0;
            // Stripping leaves the JPEG without metadata of its own, so the Exif block added below
            // is the only one.
            picture.write_to_buffer(".jpg", &buffer, &size,
                                    vips::VImage::option()->set("Q", 80)->set("strip", true));
            ExifToWrite exif;
            // Pictures 3, 11, 19 and so on up to 59 are stored on their side, which exercises the
            // swap in pictureFacts.
            exif.orientation = i % 8 == 3 ? 6 : 1;
            exif.make = "Orvell";
            exif.model = "Stand-in Camera " + std::to_string(i % 4);
            exif.lens = "Stand-in Lens";
            exif.focalLengthMillimetres = 4.25;
            exif.aperture = 1.8;
            exif.exposureSeconds = 0.01;
            exif.iso = 100 + i;
            char date[32];
            // Days stop at 28 so that the date exists in any month: picture 30 gets 2024:07:03
            // 12:30:00. The asset rows don't use this date; theirs is worked out from k below.
            std::snprintf(date, sizeof date, "2024:%02d:%02d 12:%02d:00", 1 + i % 12, 1 + i % 28,
                          i % 60);
            exif.dateTimeOriginal = date;
            if (i % 2 == 0) {
                exif.place = PhotoLocation{48.0 + i * 0.01, 2.0 + i * 0.01};
            }
            // The view points into the libvips buffer, so the Exif copy must be finished before
            // the buffer is freed.
            bytes = withExif(std::string_view(static_cast<const char*>(buffer), size), exif);
            g_free(buffer);
            original.name = "generated-" + std::to_string(i) + ".jpg";
        }
        // The facts are read back from the finished bytes, as addAsset would do, so the rows agree
        // with what the files say.
        original.facts = *pictureFacts(bytes);
        original.metadata = readPictureMetadata(bytes);
        const std::filesystem::path file = folder_ / kOriginalsFolder / original.name;
        // The names are fixed, so a second run finds the files of the first and shares them;
        // writeNewFile would throw on them.
        if (!std::filesystem::exists(file)) {
            writeNewFile(file, bytes);
        }
        originals.push_back(std::move(original));
    }

    CatalogConnection db(folder_ / kCatalogFile, CatalogConnection::Mode::readWrite);
    db.execute("BEGIN IMMEDIATE");
    try {
        // New rows continue after the highest id, or start at 1 in an empty catalog. The ids are
        // chosen here because the local identifiers are made from them.
        Statement base(db, "SELECT coalesce(max(id), 0) FROM assets");
        base.step();
        const std::int64_t first = base.integer(0);
        const std::int64_t now = nowMilliseconds();
        // Albums: a folder "Trips" holding two albums, one top-level album, one shared album.
        const std::string trips = newLocalIdentifier("/L0/040");
        Statement folder(db,
                         "INSERT INTO folders (local_id, title, parent_id, position) VALUES (?, "
                         "'Trips', NULL, (SELECT coalesce(max(position), 0) + 1 FROM folders))");
        folder.bind(1, trips).run();
        // Read at once, since the album inserts below change the connection's last row id.
        const std::int64_t tripsRow = sqlite3_last_insert_rowid(db.handle());
        struct GeneratedAlbum {
            std::string title;
            std::optional<std::int64_t> folder;
            std::int64_t subtype;
            // Asset k joins when k is a multiple of this. Asset 0 therefore joins all four albums,
            // and asset 65 joins Paris (13) and Family (5).
            std::int64_t every;
            std::int64_t row = 0;
        };
        std::vector<GeneratedAlbum> albums = {
            {"Paris", tripsRow, kAlbumSubtypeRegular, 13},
            {"Lisbon", tripsRow, kAlbumSubtypeRegular, 17},
            {"Family", std::nullopt, kAlbumSubtypeRegular, 5},
            {"Shared with Friends", std::nullopt, kAlbumSubtypeShared, 29},
        };
        Statement album(db,
                        "INSERT INTO albums (local_id, title, subtype, folder_id, top_level, "
                        "position) VALUES (?, ?, ?, ?, ?, (SELECT coalesce(max(position), 0) + 1 "
                        "FROM albums))");
        for (GeneratedAlbum& entry : albums) {
            album.reset();
            album.bind(1, newLocalIdentifier("/L0/040"))
                .bind(2, entry.title)
                .bind(3, entry.subtype)
                .bind(4, entry.folder)
                .bind(5, std::int64_t{entry.subtype == kAlbumSubtypeRegular})
                .run();
            // The loop takes its entries by reference so that the row id stays in the list for the
            // member inserts later.
            entry.row = sqlite3_last_insert_rowid(db.handle());
        }

        // media_type is the literal 1, so it uses no placeholder, and from there on a bind number
        // is one less than its column's place.
        Statement insert(
            db,
            "INSERT INTO assets (id, local_id, creation_ms, added_ms, media_type, subtype_mask, "
            "burst_id, represents_burst, selfie, pixel_width, pixel_height, favorite, hidden, "
            "latitude, longitude, file_name, file_type, original_file, camera_make, camera_model, "
            "lens_model, focal_length, aperture, exposure_time, iso) VALUES (?, ?, ?, ?, 1, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        Statement change(db, "INSERT INTO changes (asset_id, at_ms) VALUES (?, ?)");
        Statement member(db, "INSERT INTO members (album_id, asset_id, position) VALUES (?, ?, ?)");
        // 2024-01-01 00:00 UTC, one asset an hour.
        constexpr std::int64_t start = 1'704'067'200'000;
        for (std::int64_t k = 0; k < count; ++k) {
            const std::int64_t row = first + k + 1;
            const Original& original = originals[static_cast<std::size_t>(k % 64)];
            char localId[64];
            // The row number fills the last twelve hex digits, so row 255 ends in 0000000000FF.
            // The identifier is thus the same whenever the row number is.
            std::snprintf(localId, sizeof localId, "0A55E700-0000-4000-8000-%012llX/L0/001",
                          static_cast<unsigned long long>(row));
            const bool undated = k % 997 == 0;
            // Assets 7, 507, 1007 and so on name a "cloud-" file that isn't written, which makes
            // them look like assets whose original is elsewhere.
            const bool cloudOnly = k % 500 == 7;
            // Three assets in each hundred form a burst: 210, 211 and 212 share "BURST-2", and 210
            // represents it.
            const bool burst = k % 100 >= 10 && k % 100 < 13;
            std::int64_t mask = original.screenshot ? kScreenshotBit : 0;
            if (k % 64 == 9) {
                mask |= kPanoramaBit;
            }
            if (k % 64 == 11) {
                mask |= kLivePhotoBit;
            }
            if (k % 64 == 13) {
                mask |= kHdrBit | kDepthEffectBit;
            }
            const std::optional<PhotoLocation>& place = original.metadata.place;
            insert.reset();
            insert.bind(1, row)
                .bind(2, std::string_view(localId))
                .bind(3,
                      undated ? std::nullopt : std::optional<std::int64_t>(start + k * 3'600'000))
                .bind(4, now)
                .bind(5, mask)
                .bind(6, burst ? std::optional<std::string>("BURST-" + std::to_string(k / 100))
                               : std::nullopt)
                .bind(7, std::int64_t{burst && k % 100 == 10})
                .bind(8, std::int64_t{k % 40 == 1})
                .bind(9, original.facts.width)
                .bind(10, original.facts.height)
                .bind(11, std::int64_t{k % 7 == 0})
                .bind(12, std::int64_t{k % 50 == 3})
                .bind(13, place ? std::optional<double>(place->latitude) : std::nullopt)
                .bind(14, place ? std::optional<double>(place->longitude) : std::nullopt)
                .bind(15, "IMG_" + std::to_string(10000 + k) + original.facts.extension)
                .bind(16, std::string_view(original.facts.typeIdentifier))
                .bind(17, cloudOnly ? "cloud-" + std::to_string(row) + original.facts.extension
                                    : original.name)
                .bind(18, original.metadata.camera.make)
                .bind(19, original.metadata.camera.model)
                .bind(20, original.metadata.camera.lens)
                .bind(21, original.metadata.camera.focalLengthMillimetres)
                .bind(22, original.metadata.camera.aperture)
                .bind(23, original.metadata.camera.exposureSeconds)
                .bind(24, original.metadata.camera.iso);
            insert.run();
            change.reset();
            change.bind(1, row).bind(2, now).run();
            // The position is k itself. It leaves gaps, but it keeps the album in the order in
            // which the assets were made.
            for (const GeneratedAlbum& entry : albums) {
                if (k % entry.every == 0) {
                    member.reset();
                    member.bind(1, entry.row).bind(2, row).bind(3, k).run();
                }
            }
        }
        db.execute("COMMIT");
    } catch (...) {
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace orvell::photos
