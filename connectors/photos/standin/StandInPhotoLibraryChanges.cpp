// The changing side of the stand-in photo library.
//
// Every change looks up what it names first (failing with notFound before anything happens),
// then does its file work, then writes the catalog in one BEGIN IMMEDIATE transaction. When the
// transaction fails the file work is undone; files that the change made obsolete are removed only
// after the commit. A process killed between file work and commit leaves at most a file that no
// row names; the first change of the next process removes such files once they are old enough
// that no other writer can still be about to commit them.
//
// Change tokens are "OVCT", the library's UUID and the sequence number of the last asset added
// (8 bytes, big-endian). The history behind them keeps 30 days and at most 100,000 additions.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "connectors/photos/imaging/ImageMetadata.hpp"
#include "connectors/photos/imaging/PhotoAdjustment.hpp"
#include "connectors/photos/imaging/PhotoEditRenderer.hpp"
#include "connectors/photos/standin/PhotoCatalog.hpp"
#include "connectors/photos/standin/PhotoMetadataReader.hpp"
#include "connectors/photos/standin/StandInChangeSeams.hpp"
#include "connectors/photos/standin/StandInPhotoLibrary.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "platform/crypto/UUID.hpp"
#include "platform/files/AtomicFileWriter.hpp"
#include "platform/image/ImageThumbnails.hpp"
#include "platform/image/ImagingError.hpp"
#include "platform/image/JpegEncoder.hpp"

namespace orvell::photos {

using namespace standin;

namespace standin {

namespace {

// Guards both seams below. A function-local static is built on first use and by one thread only,
// so no start-up order has to be relied on.
std::mutex& seamLock() {
    static std::mutex lock;
    return lock;
}
ChangeConfirmation& confirmationSeam() {
    static ChangeConfirmation seam;
    return seam;
}
std::function<void()>& beforeCommitSeam() {
    static std::function<void()> seam;
    return seam;
}

}  // namespace

// Replaces the earlier handler. An empty one brings back the default, under which confirmed()
// agrees to everything.
void setChangeConfirmation(ChangeConfirmation confirmation) {
    std::lock_guard guard(seamLock());
    confirmationSeam() = std::move(confirmation);
}

// The hook also runs for insertedAssets, since that uses a write transaction to prune the history.
void setBeforeCommitHook(std::function<void()> hook) {
    std::lock_guard guard(seamLock());
    beforeCommitSeam() = std::move(hook);
}

}  // namespace standin

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecentlyDeletedFolder = "Recently Deleted";
constexpr std::string_view kNotChanged = "The photo library couldn't be changed.";
constexpr std::string_view kTokenMagic = "OVCT";
// 32 hexadecimal digits and four hyphens.
constexpr std::size_t kUUIDLength = 36;
// The LL suffix makes the product 64 bits wide; 2,592,000,000 milliseconds wouldn't fit in a
// 32-bit int.
constexpr std::int64_t kHistoryMilliseconds = 30LL * 86'400'000;
constexpr std::int64_t kHistoryRows = 100'000;
// A file no row names is left alone this long: another process may be about to commit it.
constexpr auto kStrayFileAge = std::chrono::minutes(10);
constexpr int kRenderQuality = 90;

std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Copies the handler under the lock and calls it after letting go. A handler may thus take its
// time or set another handler without blocking on the lock. With no handler set the answer is yes.
bool confirmed(ConfirmedChange change, std::size_t count) {
    ChangeConfirmation seam;
    {
        std::lock_guard guard(seamLock());
        seam = confirmationSeam();
    }
    return !seam || seam(change, count);
}

// Copied and called outside the lock, as in confirmed(). An exception from the hook makes
// inTransaction roll back.
void beforeCommit() {
    std::function<void()> hook;
    {
        std::lock_guard guard(seamLock());
        hook = beforeCommitSeam();
    }
    if (hook) {
        hook();
    }
}

// Runs `change` in one write transaction; any failure rolls it back and is rethrown.
template <class Change>
void inTransaction(CatalogConnection& db, Change&& change) {
    // Stands outside the try block: if the transaction can't be opened, there is nothing to roll
    // back.
    db.execute("BEGIN IMMEDIATE");
    try {
        change();
        // Runs when the change's statements are done but not yet visible to other connections, so
        // a throwing hook behaves like a commit that failed.
        beforeCommit();
        db.execute("COMMIT");
    } catch (...) {
        // Bypasses db.execute and drops the result, so trouble with the rollback can't hide the
        // error that caused it.
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// File work of one change: files written (removed when the change fails), files moved (moved
// back), and files to remove once it has committed.
class FileWork {
public:
    // Undoes the file work unless committed() was reached. The object must therefore be declared
    // before the transaction starts, so that an exception from there unwinds through it.
    ~FileWork() {
        if (committed_) {
            return;
        }
        std::error_code ignored;
        // Moves are undone newest first, so that a file moved twice retraces its steps. Errors are
        // ignored because this may run while an exception is already on its way.
        for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
            fs::rename(it->second, it->first, ignored);
        }
        for (const fs::path& file : written_) {
            fs::remove(file, ignored);
        }
    }

    void write(const fs::path& file, std::string_view bytes) {
        // The file is listed only after it was written, so a failed write doesn't cause a removal
        // at that path later.
        AtomicFileWriter::writeFile(file, bytes, AtomicWriteOptions{0600, 0700});
        written_.push_back(file);
    }
    void move(const fs::path& from, const fs::path& to) {
        // If the rename throws, nothing is recorded, and the destructor won't try to reverse a
        // move that didn't happen.
        fs::rename(from, to);
        moved_.emplace_back(from, to);
    }
    // Only noted here. If the change fails, the list is dropped and the files stay.
    void removeAfterCommit(fs::path file) { obsolete_.push_back(std::move(file)); }

    void committed() {
        // Set first, so that the destructor leaves the written and moved files alone. A removal
        // that fails below isn't an error, because the change itself has already succeeded.
        committed_ = true;
        std::error_code ignored;
        for (const fs::path& file : obsolete_) {
            fs::remove(file, ignored);
        }
    }

private:
    std::vector<fs::path> written_;
    // Where each file came from, then where it went.
    std::vector<std::pair<fs::path, fs::path>> moved_;
    std::vector<fs::path> obsolete_;
    bool committed_ = false;
};

// Removes files in originals/ and renders/ that no row names and that are old enough, once per
// library folder and process.
void sweepStrayFiles(const fs::path& folder, CatalogConnection& db) {
    static std::mutex lock;
    static std::set<fs::path> swept;
    {
        std::lock_guard guard(lock);
        // The folder is marked before the work starts. A second thread goes straight on without
        // waiting, and a sweep that fails isn't tried again in this process.
        if (!swept.insert(folder).second) {
            return;
        }
    }
    std::set<std::string> named[2];
    {
        // Deleted assets are not filtered out, so their renders still count as named and stay on
        // disk. Index 0 holds originals and index 1 renders, matching `folders` below.
        Statement rows(db, "SELECT original_file, render_file FROM assets");
        while (rows.step()) {
            named[0].insert(rows.text(0));
            if (const auto render = rows.optionalText(1)) {
                named[1].insert(*render);
            }
        }
    }
    // A file written after the names were read is newer than this, so it survives although its row
    // wasn't seen: one written 3 minutes ago stays, one written 12 minutes ago goes.
    const auto cutoff = fs::file_time_type::clock::now() - kStrayFileAge;
    const std::string_view folders[2] = {kOriginalsFolder, kRendersFolder};
    for (int i = 0; i < 2; ++i) {
        std::error_code error;
        // With an error code a folder that can't be opened gives an empty range instead of an
        // exception.
        for (const auto& entry : fs::directory_iterator(folder / folders[i], error)) {
            std::error_code entryError;
            // When last_write_time fails it returns the earliest possible time, which would pass
            // for very old. The final test of entryError is what keeps such a file.
            if (!entry.is_regular_file(entryError) || named[i].contains(entry.path().filename()) ||
                entry.last_write_time(entryError) > cutoff || entryError) {
                continue;
            }
            fs::remove(entry.path(), entryError);
        }
    }
}

// The catalog for a change, stray files swept.
std::unique_ptr<CatalogConnection> openForChange(const fs::path& folder) {
    try {
        auto db = std::make_unique<CatalogConnection>(folder / kCatalogFile,
                                                      CatalogConnection::Mode::readWrite);
        // The sweep runs before the change writes any file of its own.
        sweepStrayFiles(folder, *db);
        return db;
    } catch (const CatalogError&) {
        throw PhotoLibraryError::failed(std::string(kNotChanged));
    }
}

std::string newLocalIdentifier(std::string_view suffix) {
    return UUID::random().uppercaseString() + std::string(suffix);
}

// Three cases arise: a smart album has no row, a shared album has a row but isn't editable, and
// the person's own album has both. Editable thus implies a row, which the callers rely on when
// they dereference it.
struct AlbumRow {
    std::optional<std::int64_t> row;  // none: a smart album
    bool editable = false;            // the person's own album
};

// Album look-up: the person's albums, shared albums and the smart albums.
AlbumRow lookUpAlbum(CatalogConnection& db, const std::string& album) {
    // Smart albums aren't stored in the albums table; their identifiers are derived from the
    // subtype, so they are compared one by one first.
    for (std::int64_t subtype : StandInPhotoLibrary::smartAlbumSubtypes) {
        if (album == StandInPhotoLibrary::smartAlbumIdentifier(subtype)) {
            return AlbumRow{};
        }
    }
    Statement find(db, "SELECT id, subtype FROM albums WHERE local_id = ? AND deleted = 0");
    find.bind(1, album);
    if (!find.step()) {
        throw PhotoLibraryError::notFound();
    }
    return AlbumRow{find.integer(0), find.integer(1) == kAlbumSubtypeRegular};
}

// The rows of existing (not deleted) assets among the identifiers, hidden ones included.
std::vector<std::int64_t> existingAssets(CatalogConnection& db,
                                         const std::vector<std::string>& identifiers) {
    std::vector<std::int64_t> rows;
    // json_each turns one bound JSON array into rows, so the statement stays the same for a list
    // of any length. The result is in row order, not the caller's, and a repeated identifier gives
    // one row.
    Statement select(db,
                     "SELECT id FROM assets WHERE deleted = 0 AND local_id IN "
                     "(SELECT value FROM json_each(?)) ORDER BY id");
    select.bind(1, encodeJson(identifiers));
    while (select.step()) {
        rows.push_back(select.integer(0));
    }
    return rows;
}

// Asset set look-up: every distinct identifier must name an asset.
std::vector<std::int64_t> assetSet(CatalogConnection& db,
                                   const std::vector<std::string>& identifiers) {
    std::vector<std::int64_t> rows = existingAssets(db, identifiers);
    // Repeats are collapsed before counting: A, A, B with both present gives two rows and two
    // names and passes, while with B deleted it is one against two and throws. An empty list
    // passes with no rows.
    const std::set<std::string> distinct(identifiers.begin(), identifiers.end());
    if (rows.size() != distinct.size()) {
        throw PhotoLibraryError::notFound();
    }
    return rows;
}

// Makes the array that json_each reads in the statements below: rows 3 and 7 become "[3,7]", and
// no rows become "[]", which matches nothing.
std::string rowList(const std::vector<std::int64_t>& rows) {
    std::string json = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        json += (i == 0 ? "" : ",") + std::to_string(rows[i]);
    }
    return json + "]";
}

// Runs a change, turning catalog failures into `failed` and a refusal into `declined`.
template <class Body>
auto performing(Body&& body) -> decltype(body()) {
    // Errors already meant for the caller pass through as they are, so notFound and declined keep
    // their meaning. Exceptions of other types aren't translated.
    try {
        return body();
    } catch (const PhotoLibraryError&) {
        throw;
    } catch (const CatalogError&) {
        throw PhotoLibraryError::failed(std::string(kNotChanged));
    } catch (const fs::filesystem_error&) {
        throw PhotoLibraryError::failed(std::string(kNotChanged));
    } catch (const std::system_error&) {
        throw PhotoLibraryError::failed(std::string(kNotChanged));
    }
}

// An empty album starts at 1. Positions 1, 2 and 5 lead to 6, so gaps left by removed members
// aren't filled.
std::int64_t nextMemberPosition(CatalogConnection& db, std::int64_t album) {
    Statement next(db, "SELECT coalesce(max(position), 0) + 1 FROM members WHERE album_id = ?");
    next.bind(1, album);
    next.step();
    return next.integer(0);
}

void addMembers(CatalogConnection& db, std::int64_t album, const std::vector<std::int64_t>& rows) {
    Statement insert(
        db, "INSERT OR IGNORE INTO members (album_id, asset_id, position) VALUES (?, ?, ?)");
    for (std::int64_t asset : rows) {
        insert.reset();
        // The position is asked for again before each insert, so an asset that is ignored as
        // already present uses up no number and keeps its old place.
        insert.bind(1, album).bind(2, asset).bind(3, nextMemberPosition(db, album)).run();
    }
}

struct PictureKind {
    std::string extension;
    std::string typeIdentifier;
};

std::optional<PictureKind> pictureKind(std::string_view bytes) {
    // Unrecognised bytes are given the GIF value merely to reach the default branch, where GIF
    // itself is refused as well.
    switch (ImageThumbnails::formatOf(bytes).value_or(ImageFormat::gif)) {
        case ImageFormat::jpeg:
            return PictureKind{".jpg", "public.jpeg"};
        case ImageFormat::png:
            return PictureKind{".png", "public.png"};
        case ImageFormat::webp:
            return PictureKind{".webp", "org.webmproject.webp"};
        case ImageFormat::heif:
            return PictureKind{".heic", "public.heic"};
        default:
            return std::nullopt;
    }
}

// The change history: its newest sequence (0 when nothing was ever added) and its oldest kept.
struct History {
    std::string libraryUUID;
    std::int64_t newest = 0;
    // Has no value when the history holds no rows, either because nothing was added or because
    // everything has been pruned.
    std::optional<std::int64_t> oldestKept;
};

// Forgets additions older than 30 days and all but the newest 100,000, oldest first.
void pruneHistory(CatalogConnection& db) {
    // Both cuts are made by sequence, so what remains is an unbroken run up to the newest, as
    // usableSequence needs. If the newest is 250,000, rows up to 150,000 go and exactly 100,000
    // numbers remain. An addition older than 30 days takes everything before it along, whatever
    // time those rows carry.
    Statement prune(db,
                    "DELETE FROM changes WHERE sequence <= coalesce((SELECT max(sequence) FROM "
                    "changes WHERE at_ms < ?), 0) OR sequence <= (SELECT coalesce(max(sequence), "
                    "0) FROM changes) - ?");
    prune.bind(1, nowMilliseconds() - kHistoryMilliseconds).bind(2, kHistoryRows).run();
}

History readHistory(CatalogConnection& db) {
    History history;
    {
        Statement uuid(db, "SELECT value FROM meta WHERE key = 'libraryUUID'");
        if (!uuid.step()) {
            throw CatalogError("The library has no UUID.");
        }
        history.libraryUUID = uuid.text(0);
    }
    {
        // SQLite keeps the highest number an AUTOINCREMENT table has given out here, and it
        // outlives the rows. The newest sequence is therefore still right after pruning has
        // emptied the table. Before the first addition there is no entry, and newest stays 0.
        Statement newest(db, "SELECT seq FROM sqlite_sequence WHERE name = 'changes'");
        if (newest.step()) {
            history.newest = newest.integer(0);
        }
    }
    // min() returns a row even for an empty table, with null in it, hence the optional read.
    Statement oldest(db, "SELECT min(sequence) FROM changes");
    if (oldest.step()) {
        history.oldestKept = oldest.optionalInteger(0);
    }
    return history;
}

ChangeToken tokenFor(const History& history) {
    const std::string text = std::string(kTokenMagic) + history.libraryUUID;
    ChangeToken token(text.begin(), text.end());
    // Writes the most significant byte first: a newest sequence of 258 ends in the bytes 01 02.
    // With the four magic bytes and the UUID the token is 48 bytes long.
    for (int shift = 56; shift >= 0; shift -= 8) {
        token.push_back(static_cast<std::uint8_t>(
            (static_cast<std::uint64_t>(history.newest) >> shift) & 0xff));
    }
    return token;
}

// The sequence in a token of this library that its history still reaches back to.
std::optional<std::int64_t> usableSequence(const ChangeToken& token, const History& history) {
    // The length is checked first, because the comparisons after it step through the token without
    // a bound of their own. A token from another library fails on the UUID.
    if (token.size() != kTokenMagic.size() + kUUIDLength + 8 ||
        !std::equal(kTokenMagic.begin(), kTokenMagic.end(), token.begin()) ||
        history.libraryUUID.size() != kUUIDLength ||
        !std::equal(history.libraryUUID.begin(), history.libraryUUID.end(),
                    token.begin() + static_cast<std::ptrdiff_t>(kTokenMagic.size()))) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = token.size() - 8; i < token.size(); ++i) {
        value = (value << 8) | token[i];
    }
    // Compared while still unsigned, so a value too large for a signed 64-bit integer is refused
    // here and can't turn negative in the cast.
    if (value > static_cast<std::uint64_t>(history.newest)) {
        return std::nullopt;  // ahead of the library
    }
    // With newest 10 and oldest kept 6, token 5 still works because it needs 6 onwards, but token
    // 4 doesn't. When the history is empty, only a token equal to newest is accepted.
    const auto sequence = static_cast<std::int64_t>(value);
    // Every addition after the token must still be in the history.
    if (sequence < history.newest &&
        history.oldestKept.value_or(history.newest + 1) > sequence + 1) {
        return std::nullopt;
    }
    return sequence;
}

// What the catalog keeps as an edited photo's adjustment data.
struct AdjustmentEnvelope {
    std::string formatIdentifier;
    std::string formatVersion;
    std::string data;

    // These keys are what ends up in the adjustment_data column, so changing one changes the
    // stored format.
    static constexpr auto jsonFields() {
        return std::tuple{
            field("formatIdentifier", &AdjustmentEnvelope::formatIdentifier),
            field("formatVersion", &AdjustmentEnvelope::formatVersion),
            field("data", &AdjustmentEnvelope::data),
        };
    }
};

std::string adjustmentEnvelope(const PhotoEdit& edit) {
    return encodeJson(AdjustmentEnvelope{PhotoAdjustment::formatIdentifier,
                                         PhotoAdjustment::formatVersion,
                                         PhotoAdjustment::of(edit).data});
}

}  // namespace

std::string StandInPhotoLibrary::createAlbum(const std::string& named) {
    return performing([&] {
        const auto connection = openForChange(folder_);
        CatalogConnection& db = *connection;
        const std::string localId = newLocalIdentifier("/L0/040");
        inTransaction(db, [&] {
            // Read inside the write transaction, so no other writer can take the same position
            // before the insert. Folders and albums share one numbering, as in the library
            // builder.
            Statement position(db,
                               "SELECT max(coalesce((SELECT max(position) FROM folders), 0), "
                               "coalesce((SELECT max(position) FROM albums), 0)) + 1");
            position.step();
            Statement insert(db,
                             "INSERT INTO albums (local_id, title, subtype, folder_id, top_level, "
                             "position) VALUES (?, ?, ?, NULL, 1, ?)");
            insert.bind(1, localId)
                .bind(2, named)
                .bind(3, kAlbumSubtypeRegular)
                .bind(4, position.integer(0))
                .run();
        });
        return localId;
    });
}

void StandInPhotoLibrary::add(const std::vector<std::string>& assets, const std::string& toAlbum) {
    performing([&] {
        const auto connection = openForChange(folder_);
        CatalogConnection& db = *connection;
        const AlbumRow album = lookUpAlbum(db, toAlbum);
        // Identifiers that name nothing are left out.
        const std::vector<std::int64_t> rows = existingAssets(db, assets);
        // Smart and shared albums are left unchanged without an error. The look-ups come first, so
        // an album that doesn't exist still fails with notFound.
        if (!album.editable) {
            return;
        }
        inTransaction(db, [&] { addMembers(db, *album.row, rows); });
    });
}

void StandInPhotoLibrary::remove(const std::vector<std::string>& assets,
                                 const std::string& fromAlbum) {
    performing([&] {
        const auto connection = openForChange(folder_);
        CatalogConnection& db = *connection;
        const AlbumRow album = lookUpAlbum(db, fromAlbum);
        // Stricter than add: one unknown identifier fails the whole call, even for an album that
        // would be left unchanged. An asset that exists but isn't in the album is simply not
        // matched by the DELETE.
        const std::vector<std::int64_t> rows = assetSet(db, assets);
        if (!album.editable) {
            return;
        }
        inTransaction(db, [&] {
            // Only the membership goes; the asset and its place in other albums remain.
            Statement remove(db,
                             "DELETE FROM members WHERE album_id = ? AND asset_id IN "
                             "(SELECT value FROM json_each(?))");
            remove.bind(1, *album.row).bind(2, rowList(rows)).run();
        });
    });
}

void StandInPhotoLibrary::renameAlbum(const std::string& album, const std::string& to) {
    performing([&] {
        const auto connection = openForChange(folder_);
        CatalogConnection& db = *connection;
        const AlbumRow found = lookUpAlbum(db, album);
        // Renaming a smart or shared album does nothing and reports no error.
        if (!found.editable) {
            return;
        }
        inTransaction(db, [&] {
            Statement rename(db, "UPDATE albums SET title = ? WHERE id = ?");
            rename.bind(1, to).bind(2, *found.row).run();
        });
    });
}

void StandInPhotoLibrary::deleteAlbum(const std::string& album) {
    performing([&] {
        const auto connection = openForChange(folder_);
        CatalogConnection& db = *connection;
        const AlbumRow found = lookUpAlbum(db, album);
        // Only smart albums lack a row, so they are refused aloud, while a shared album can be
        // deleted.
        if (!found.row) {
            throw PhotoLibraryError::failed("That album can't be deleted.");
        }
        // Asked before the transaction, so the catalog isn't locked while an answer is awaited.
        if (!confirmed(ConfirmedChange::deleteAlbum, 1)) {
            throw PhotoLibraryError::declined();
        }
        inTransaction(db, [&] {
            // The row is only marked and its members stay in the table. lookUpAlbum skips marked
            // rows, so deleting the same album again gives notFound.
            Statement remove(db, "UPDATE albums SET deleted = 1 WHERE id = ?");
            remove.bind(1, *found.row).run();
        });
    });
}

void StandInPhotoLibrary::setFavorite(const std::vector<std::string>& assets, bool favorite) {
    performing([&] {
        const auto connection = openForChange(folder_);
        CatalogConnection& db = *connection;
        // An unknown identifier throws here, so either the whole set is updated or nothing is.
        const std::vector<std::int64_t> rows = assetSet(db, assets);
        inTransaction(db, [&] {
            Statement update(
                db, "UPDATE assets SET favorite = ? WHERE id IN (SELECT value FROM json_each(?))");
            update.bind(1, std::int64_t{favorite}).bind(2, rowList(rows)).run();
        });
    });
}

void StandInPhotoLibrary::setHidden(const std::vector<std::string>& assets, bool hidden) {
    performing([&] {
        const auto connection = openForChange(folder_);
        CatalogConnection& db = *connection;
        // The look-up doesn't filter on hidden, so assets that are hidden now can be found and
        // shown again.
        const std::vector<std::int64_t> rows = assetSet(db, assets);
        inTransaction(db, [&] {
            Statement update(
                db, "UPDATE assets SET hidden = ? WHERE id IN (SELECT value FROM json_each(?))");
            update.bind(1, std::int64_t{hidden}).bind(2, rowList(rows)).run();
        });
    });
}

void StandInPhotoLibrary::setInfo(const std::string& asset, std::optional<PhotoTime> takenAt,
                                  std::optional<PhotoLocation> location, bool clearLocation) {
    performing([&] {
        const auto connection = openForChange(folder_);
        CatalogConnection& db = *connection;
        // One identifier that must exist gives exactly one row, so front() is valid below.
        const std::vector<std::int64_t> rows = assetSet(db, {asset});
        inTransaction(db, [&] {
            // Without a date the stored one stays; this method has no way to clear it.
            if (takenAt) {
                Statement update(db, "UPDATE assets SET creation_ms = ? WHERE id = ?");
                update.bind(1, millisecondsFromSeconds(*takenAt)).bind(2, rows.front()).run();
            }
            // A given location wins over clearLocation. Clearing alone writes null to both
            // columns, and with neither the place isn't touched.
            if (location || clearLocation) {
                Statement update(db, "UPDATE assets SET latitude = ?, longitude = ? WHERE id = ?");
                update.bind(1, location ? std::optional(location->latitude) : std::nullopt)
                    .bind(2, location ? std::optional(location->longitude) : std::nullopt)
                    .bind(3, rows.front())
                    .run();
            }
        });
    });
}

void StandInPhotoLibrary::deleteAssets(const std::vector<std::string>& assets) {
    performing([&] {
        const auto connection = openForChange(folder_);
        CatalogConnection& db = *connection;
        const std::vector<std::int64_t> rows = assetSet(db, assets);
        // The count passed on is that of distinct assets, not of identifiers. Refusing here leaves
        // files and catalog as they were.
        if (!confirmed(ConfirmedChange::deleteAssets, rows.size())) {
            throw PhotoLibraryError::declined();
        }
        // The originals go to "Recently Deleted"; nothing is erased.
        std::vector<std::string> originals;
        {
            // The names are gathered first, so this statement is finished before files move and
            // the write transaction begins.
            Statement select(db,
                             "SELECT original_file FROM assets WHERE id IN "
                             "(SELECT value FROM json_each(?))");
            select.bind(1, rowList(rows));
            while (select.step()) {
                originals.push_back(select.text(0));
            }
        }
        const fs::path bin = folder_ / kRecentlyDeletedFolder;
        createFolders(bin, 0700);
        // Declared outside the transaction so that a failed commit moves the originals back out of
        // the bin.
        FileWork files;
        for (const std::string& original : originals) {
            const fs::path from = folder_ / kOriginalsFolder / original;
            std::error_code error;
            // A cloud-only asset has no original here; a name that leaves the folder is not moved.
            if (original.find('/') != std::string::npos || original == ".." ||
                !fs::is_regular_file(fs::symlink_status(from, error))) {
                continue;
            }
            files.move(from, bin / original);
        }
        // Rows are marked, not removed, and continue to name their files.
        inTransaction(db, [&] {
            Statement update(
                db, "UPDATE assets SET deleted = 1 WHERE id IN (SELECT value FROM json_each(?))");
            update.bind(1, rowList(rows)).run();
        });
        // Must follow the transaction. Called earlier, it would leave the moves in place even if
        // the commit failed.
        files.committed();
    });
}

std::string StandInPhotoLibrary::saveImage(std::string_view imageFileBytes,
                                           std::optional<PhotoTime> takenAt,
                                           const std::optional<std::string>& toAlbum) {
    return performing([&] {
        const auto connection = openForChange(folder_);
        CatalogConnection& db = *connection;
        std::optional<AlbumRow> album;
        if (toAlbum) {
            // Looked up before the file is written, so an unknown album fails without leaving a
            // picture behind.
            album = lookUpAlbum(db, *toAlbum);
        }
        const std::optional<PictureKind> kind = pictureKind(imageFileBytes);
        // The header is read only for an accepted format, so a missing header below covers both an
        // unsupported type and a damaged file.
        const std::optional<ImageHeader> header =
            kind ? ImageMetadata::header(imageFileBytes) : std::nullopt;
        if (!header) {
            throw PhotoLibraryError::failed("Photos couldn't read that image.");
        }
        const PictureMetadata metadata = readPictureMetadata(imageFileBytes);
        // One UUID serves as the file name and as the start of the local identifier.
        const std::string stem = UUID::random().uppercaseString();
        const std::string original = stem + kind->extension;
        const std::string localId = stem + "/L0/001";
        // Taken once, so the added time, the history entry and a missing creation date agree to
        // the millisecond. The date inside the file isn't used here.
        const std::int64_t now = nowMilliseconds();
        FileWork files;
        // The bytes are kept exactly as they came.
        files.write(folder_ / kOriginalsFolder / original, imageFileBytes);
        inTransaction(db, [&] {
            Statement insert(
                db,
                "INSERT INTO assets (local_id, creation_ms, added_ms, media_type, pixel_width, "
                "pixel_height, file_name, file_type, original_file, camera_make, camera_model, "
                "lens_model, focal_length, aperture, exposure_time, iso) "
                "VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            insert.bind(1, localId)
                .bind(2, takenAt ? millisecondsFromSeconds(*takenAt) : now)
                .bind(3, now)
                .bind(4, header->width)
                .bind(5, header->height)
                .bind(6, original)
                .bind(7, kind->typeIdentifier)
                .bind(8, original)
                .bind(9, metadata.camera.make)
                .bind(10, metadata.camera.model)
                .bind(11, metadata.camera.lens)
                .bind(12, metadata.camera.focalLengthMillimetres)
                .bind(13, metadata.camera.aperture)
                .bind(14, metadata.camera.exposureSeconds)
                .bind(15, metadata.camera.iso)
                .run();
            // Read before the history insert, which replaces the connection's last row id.
            const std::int64_t row = sqlite3_last_insert_rowid(db.handle());
            Statement change(db, "INSERT INTO changes (asset_id, at_ms) VALUES (?, ?)");
            change.bind(1, row).bind(2, now).run();
            // Prunes after the new entry is in, so that entry counts towards the limit on rows.
            pruneHistory(db);
            // For a smart or shared album the photo is still saved to the library; it just doesn't
            // join the album.
            if (album && album->editable) {
                addMembers(db, *album->row, {row});
            }
        });
        files.committed();
        return localId;
    });
}

void StandInPhotoLibrary::edit(const std::string& asset, const PhotoEdit& edit) {
    performing([&] {
        const auto connection = openForChange(folder_);
        CatalogConnection& db = *connection;
        std::int64_t row = 0;
        std::optional<std::string> oldRender;
        {
            // Its own block ends this statement before the slow rendering, so no read stays open
            // on the catalog meanwhile.
            Statement find(db,
                           "SELECT id, media_type, render_file FROM assets "
                           "WHERE local_id = ? AND deleted = 0");
            find.bind(1, asset);
            if (!find.step()) {
                throw PhotoLibraryError::notFound();
            }
            if (find.integer(1) != 1) {
                throw PhotoLibraryError::unsupported("Only photos can be edited, not videos.");
            }
            row = find.integer(0);
            // Kept so that the render this edit replaces can be removed after the commit.
            oldRender = find.optionalText(2);
        }
        // The photo as it looks now (an earlier edit included), upright and at full size; a
        // picture over 100 megapixels is refused by its header, before any rendering.
        const DecodedImage current = picture(asset, std::int64_t{1} << 30);
        const DecodedImage edited = PhotoEditRenderer::apply(current, edit);
        EncodedJpeg jpeg;
        try {
            // The longer side passed in is the edited picture's own, 4032 for a 4032 × 3024
            // picture, with a single quality to try and the largest possible byte count.
            jpeg = JpegEncoder::encode(edited, JpegSteps{std::max(edited.width(), edited.height()),
                                                         {kRenderQuality},
                                                         std::numeric_limits<std::size_t>::max(),
                                                         1});
        } catch (const ImagingError&) {
            throw PhotoLibraryError::failed(
                "The edited photo couldn't be written: it couldn't be made into a JPEG.");
        }
        // A fresh name for each edit means the old render isn't overwritten and remains valid if
        // the transaction fails.
        const std::string render = UUID::random().uppercaseString() + ".jpg";
        FileWork files;
        files.write(folder_ / kRendersFolder / render, jpeg.bytes);
        // Describes this edit alone, whereas the render above was made on top of any earlier one.
        const std::string envelope = adjustmentEnvelope(edit);
        inTransaction(db, [&] {
            // The recorded size becomes that of the new render, since an edit may change it. The
            // original_file column isn't touched.
            Statement update(db,
                             "UPDATE assets SET render_file = ?, adjustment_data = ?, "
                             "pixel_width = ?, pixel_height = ? WHERE id = ?");
            update.bind(1, render)
                .bind(2, std::vector<std::uint8_t>(envelope.begin(), envelope.end()))
                .bind(3, jpeg.width)
                .bind(4, jpeg.height)
                .bind(5, row)
                .run();
        });
        // The name is checked before it becomes a path, so that the removal can't reach outside
        // the renders folder.
        if (oldRender && oldRender->find('/') == std::string::npos && *oldRender != "..") {
            files.removeAfterCommit(folder_ / kRendersFolder / *oldRender);
        }
        files.committed();
    });
}

std::optional<ChangeToken> StandInPhotoLibrary::currentChangeToken() {
    // A catalog that can't be opened or has no UUID gives no token instead of an error.
    try {
        CatalogConnection db(catalogFile(), CatalogConnection::Mode::readWrite);
        return tokenFor(readHistory(db));
    } catch (const CatalogError&) {
        return std::nullopt;
    }
}

InsertedAssets StandInPhotoLibrary::insertedAssets(const ChangeToken& since) {
    return performing([&] {
        CatalogConnection db(catalogFile(), CatalogConnection::Mode::readWrite);
        InsertedAssets result;
        // Pruning, token and list share one transaction, so no addition can slip in between. The
        // next call with the returned token starts right after the last one considered here.
        inTransaction(db, [&] {
            // Comes first, so that the age of the token is judged against the history that is
            // actually kept.
            pruneHistory(db);
            const History history = readHistory(db);
            // Set before the old token is judged, so a caller with an unusable one still gets a
            // fresh starting point.
            result.token = tokenFor(history);
            const std::optional<std::int64_t> sequence = usableSequence(since, history);
            if (!sequence) {
                return;  // no identifiers, and the current token
            }
            // Deleted assets are left out while hidden ones are included. A token that already
            // stands at the newest sequence gives an empty list.
            Statement select(db,
                             "SELECT a.local_id FROM changes c JOIN assets a ON a.id = c.asset_id "
                             "WHERE c.sequence > ? AND c.sequence <= ? AND a.deleted = 0 "
                             "ORDER BY c.sequence");
            select.bind(1, *sequence).bind(2, history.newest);
            while (select.step()) {
                result.localIdentifiers.push_back(select.text(0));
            }
        });
        return result;
    });
}

}  // namespace orvell::photos
