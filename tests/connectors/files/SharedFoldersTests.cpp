/*
 * Checks which folders a person may share, how their places are worded, whether a folder can be
 * opened, and how a shared folder is found again after it moved. The tests work on real folders in
 * a temporary home. A record keeps a path and, where one can be made, a bookmark holding the
 * folder's identity; lookups try to resolve the bookmark and otherwise answer the stored path. The
 * bookmark tests therefore create a record first, change the folders on disk afterwards, and then
 * look the same record up.
 */
#include "connectors/files/SharedFolders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "connectors/files/FilePackages.hpp"
#include "connectors/files/FolderAccess.hpp"
#include "connectors/files/FolderBookmark.hpp"
#include "tests/connectors/files/FilesTesting.hpp"
#include "tests/support/Unprivileged.hpp"

namespace orvell::files {
namespace {

using SharedFolders::ChoiceError;
using testing::FilesTestHome;

// validateChoice answers either the resolved folder or an error. This keeps the error alone, so
// nullopt means that the folder was accepted.
std::optional<ChoiceError> refusal(const std::filesystem::path& picked,
                                   const std::filesystem::path& home) {
    auto outcome = SharedFolders::validateChoice(picked, home);
    if (const auto* error = std::get_if<ChoiceError>(&outcome)) {
        return *error;
    }
    return std::nullopt;
}

TEST(SharedFoldersTest, ChoiceErrorsSayWhatThePersonCanDo) {
    EXPECT_EQ(ChoiceError::tooBroad("Your home folder").errorDescription(),
              "Your home folder holds too much to share at once. Pick a folder inside it.");
    EXPECT_EQ(ChoiceError::notAFolder().errorDescription(),
              "That isn't a folder Orvell can share.");
    EXPECT_EQ(ChoiceError::systemFolder().errorDescription(),
              "Folders that belong to macOS or to apps can't be shared.");
    EXPECT_EQ(ChoiceError::hiddenFolder().errorDescription(), "Hidden folders can't be shared.");
    EXPECT_EQ(ChoiceError::insideLibrary().errorDescription(),
              "Your Library folder holds apps' private data, so it can't be shared. iCloud Drive "
              "and folders from apps like Dropbox (in Library \u203A CloudStorage) can.");
    // Equality takes in the words given to tooBroad, so two errors of one kind with different
    // subjects differ.
    EXPECT_NE(ChoiceError::tooBroad("That folder"), ChoiceError::tooBroad("Your home folder"));
}

TEST(SharedFoldersTest, ValidatesAPickedFolder) {
    FilesTestHome place;
    const auto& home = place.home();
    const auto iCloud = SharedFolders::iCloudDrive(home);
    // These folders have to exist, because a missing one is refused as not a folder and would hide
    // the rule that its case is meant to reach.
    for (const char* relative :
         {"Library/Application Support", "Library/CloudStorage/Dropbox/Team", "System",
          ".hidden/inner", "Tools.app", "Report.PAGES", "Data/Orvell Files/Previous Versions",
          "Data/Orvell Keychain", "Data/Orvell Custom", "Data/Other", "Conf/Orvell", "Conf/Other",
          "Projects/2026"}) {
        place.folder(relative);
    }
    std::filesystem::create_directories(iCloud / "Taxes");
    std::filesystem::create_directories(place.temp() / "outside");
    // Links placed outside the home folder that lead into it: the choice is judged by where the
    // link ends, not by where it lies.
    std::filesystem::create_directory_symlink(home, place.temp() / "link-to-home");
    std::filesystem::create_directory_symlink(home / "Projects", place.temp() / "link-to-projects");
    std::ofstream(home / "notes.txt") << "x";

    const ChoiceError homeTooBroad = ChoiceError::tooBroad("Your home folder");
    const ChoiceError tooBroad = ChoiceError::tooBroad("That folder");
    // Several cases come in pairs that mark a border. Library/CloudStorage is refused while
    // Dropbox inside it is accepted; Data is refused because it contains Orvell's folders while
    // Data/Other is accepted; System counts as a system folder at neither name nor depth when it
    // lies in the home folder. The home folder itself lies under the temporary folder, where
    // "outside" is refused, so being inside the home folder has to outweigh that refusal.
    const std::vector<std::pair<std::filesystem::path, std::optional<ChoiceError>>> cases{
        {home, homeTooBroad},
        {place.temp() / "link-to-home", homeTooBroad},
        {"/", tooBroad},
        {home / "Library/Application Support", ChoiceError::insideLibrary()},
        {home / "Library", ChoiceError::insideLibrary()},
        {home / "Library/CloudStorage", ChoiceError::insideLibrary()},
        {home / "Library/CloudStorage/Dropbox", std::nullopt},
        {home / "Library/CloudStorage/Dropbox/Team", std::nullopt},
        {iCloud, std::nullopt},
        {iCloud / "Taxes", std::nullopt},
        {"/usr/share", ChoiceError::systemFolder()},
        {"/etc", ChoiceError::systemFolder()},
        {"/proc/self", ChoiceError::systemFolder()},
        {place.temp() / "outside", ChoiceError::systemFolder()},  // in /tmp
        {home / "System", std::nullopt},
        {home / ".hidden/inner", ChoiceError::hiddenFolder()},
        {home / "Tools.app", ChoiceError::notAFolder()},
        {home / "Report.PAGES", ChoiceError::notAFolder()},
        {home / "missing", ChoiceError::notAFolder()},
        {home / "notes.txt", ChoiceError::notAFolder()},
        {"Documents", ChoiceError::notAFolder()},
        {home / "bad \xff name", ChoiceError::notAFolder()},
        // Orvell's own folders, wherever the data and configuration homes are.
        {home / "Data/Orvell Files", ChoiceError::systemFolder()},
        {home / "Data/Orvell Files/Previous Versions", ChoiceError::systemFolder()},
        {home / "Data/Orvell Keychain", ChoiceError::systemFolder()},
        {home / "Data/Orvell Custom", ChoiceError::systemFolder()},
        {home / "Data", ChoiceError::systemFolder()},
        {home / "Conf/Orvell", ChoiceError::systemFolder()},
        {home / "Conf", ChoiceError::systemFolder()},
        {home / "Data/Other", std::nullopt},
        {home / "Projects/2026", std::nullopt},
    };
    for (const auto& [picked, expected] : cases) {
        SCOPED_TRACE(picked);
        const auto error = refusal(picked, home);
        // Whether there is an error is compared first, so a wrong acceptance and a wrong refusal
        // both fail here; the texts are compared only when both sides have an error.
        EXPECT_EQ(error.has_value(), expected.has_value());
        if (error && expected) {
            EXPECT_EQ(error->errorDescription(), expected->errorDescription());
        }
    }
    for (const char* broad : {"/home", "/mnt", "/media"}) {
        // Not every system has these folders. A linked one is left out because it would be judged
        // by its target, which may call for a different error.
        if (std::filesystem::is_directory(broad) && !std::filesystem::is_symlink(broad)) {
            EXPECT_EQ(refusal(broad, home), tooBroad) << broad;
        }
    }
    // The answer is the folder with links resolved.
    EXPECT_EQ(std::get<std::filesystem::path>(
                  SharedFolders::validateChoice(place.temp() / "link-to-projects/2026/", home)),
              home / "Projects/2026");
}

TEST(SharedFoldersTest, LocationTexts) {
    const std::filesystem::path home = "/home/pat";
    const std::string user = SharedFolders::currentUserName();
    // The user name forms part of two paths below; an empty one would turn /media/<user>/USB into
    // a path of another shape.
    ASSERT_FALSE(user.empty());
    // The home folder is matched by whole path components: /home/patricia begins with the text
    // /home/pat but is not inside it, so it shows its last component, "Music", and not a path
    // starting with a tilde. A drive's own name starts the text for folders under /Volumes, /mnt,
    // /media/<user> and /run/media/<user>. A trailing slash changes nothing.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/home/pat/Library/Mobile Documents/com~apple~CloudDocs/Work/2026",
         "iCloud Drive \u203A Work \u203A 2026"},
        {"/home/pat/Library/Mobile Documents/com~apple~CloudDocs", "iCloud Drive"},
        {"/home/pat/Library/Mobile Documents/com~apple~CloudDocs/", "iCloud Drive"},
        {"/home/pat/Documents/Taxes", "~/Documents/Taxes"},
        {"/home/pat/Library/CloudStorage/Dropbox/Team", "Dropbox \u203A Team"},
        {"/Volumes/Backup/Photos", "Backup \u203A Photos"},
        {"/mnt/Backup/Photos", "Backup \u203A Photos"},
        {"/media/" + user + "/USB/Photos", "USB \u203A Photos"},
        {"/run/media/" + user + "/USB", "USB"},
        {"/opt/data", "data"},
        {"/home/patricia/Music", "Music"},
    };
    for (const auto& [path, text] : cases) {
        EXPECT_EQ(SharedFolders::location(path, home), text) << path;
    }
}

TEST(SharedFoldersTest, PackagesByExtension) {
    // The last extension decides, in upper or lower case: "a.b.photoslibrary" counts by
    // "photoslibrary".
    for (const char* name : {"Keynote.app", "x.BUNDLE", "a.b.photoslibrary", "Slides.key"}) {
        EXPECT_TRUE(isPackageName(name)) << name;
    }
    // A package needs a name before the dot, so ".app" is none, and the extension has to match as
    // a whole, so "a.apps" is none either.
    for (const char* name : {".app", "app", "Report.pdf", "Folder", "a.apps"}) {
        EXPECT_FALSE(isPackageName(name)) << name;
    }
}

TEST(SharedFoldersTest, ProbeAnswersGrantedDeniedOrUnknown) {
    FilesTestHome place;
    const auto open = place.folder("Open");
    const auto locked = place.folder("Locked");
    std::ofstream(place.home() / "file.txt") << "x";
    EXPECT_EQ(FolderAccess::probe(open), PermissionStatus::granted);
    // A missing path and a plain file answer unknown rather than denied: neither shows that the
    // person refused access to a folder.
    EXPECT_EQ(FolderAccess::probe(place.home() / "missing"), PermissionStatus::unknown);
    EXPECT_EQ(FolderAccess::probe(place.home() / "file.txt"), PermissionStatus::unknown);

    // Root opens every folder: an ordinary user is refused one it has no rights to.
    for (const auto& folder : {place.temp(), place.home()}) {
        // The ordinary user needs to pass through both parents. If one of them were closed, the
        // refusal would come from there and say nothing about the locked folder.
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
    }
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    // The callback hands back a plain int, so the status is cast on the way out and compared as an
    // int below.
    const auto answer = orvell::testing::runUnprivileged(
        [&] { return static_cast<int>(FolderAccess::probe(locked)); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, static_cast<int>(PermissionStatus::denied));
}

// Builds the record of a folder the person picked. When no bookmark can be made the record simply
// goes without one, so tests that depend on it assert that it is there.
SharedFolderRecord chosen(const std::filesystem::path& path) {
    SharedFolderRecord record{"folder_1",   "Shared", SharedFolderOrigin::chosen, path.native(),
                              std::nullopt, true,     PermissionStatus::granted};
    if (auto bookmark = FolderBookmark::make(path)) {
        record.bookmark = Base64Data{bookmark->encode()};
    }
    return record;
}

// True when the folder can be identified and its identity includes a birth time. Both parts are
// optional, so either one missing gives false.
bool hasBirthTimes(const std::filesystem::path& folder) {
    const auto identity = FolderIdentity::of(folder);
    return identity && identity->birth;
}

TEST(SharedFoldersTest, ABookmarkFindsAFolderThatWasRenamedOrMoved) {
    FilesTestHome place;
    // Without a birth time a bookmark cannot tell a moved folder from another one that was given
    // the same inode, so a moved folder would not be recognised and the test could not pass.
    if (!hasBirthTimes(place.home())) {
        GTEST_SKIP() << "this file system keeps no birth times";
    }
    const auto shared = place.folder("Projects/Shared");
    const SharedFolderRecord record = chosen(shared);
    ASSERT_TRUE(record.bookmark);

    // In place: found there, nothing to update.
    auto current = SharedFolders::currentURL(record, place.home());
    EXPECT_EQ(current.location, shared);
    EXPECT_EQ(current.updated, std::nullopt);

    const std::vector<std::filesystem::path> moves{
        place.home() / "Projects/Renamed",  // renamed in its folder
        place.home() / "Moved",             // moved to the home folder
        place.home() / "Documents/Moved",   // into a folder of the home folder
    };
    // Follows the folder's real place through the moves, while the record keeps its first path and
    // bookmark. Each lookup therefore has to find the folder from the oldest information, not from
    // the previous answer.
    std::filesystem::path at = shared;
    for (const auto& to : moves) {
        SCOPED_TRACE(to);
        std::filesystem::rename(at, to);
        at = to;
        current = SharedFolders::currentURL(record, place.home());
        EXPECT_EQ(current.location, to);
        ASSERT_TRUE(current.updated);
        // A found folder comes back as a whole new record, with the path and bookmark brought up
        // to date, which the caller can store in place of the old one.
        EXPECT_EQ(current.updated->path, to.native());
        // The name stays the record's own, even where the folder on disk is now called "Renamed"
        // or "Moved".
        EXPECT_EQ(current.updated->name, "Shared");
        ASSERT_TRUE(current.updated->bookmark);
        EXPECT_NE(current.updated->bookmark, record.bookmark) << "a stale bookmark is made again";
        // The new bookmark finds it where it is, with nothing to update.
        EXPECT_EQ(SharedFolders::currentURL(*current.updated, place.home()).updated, std::nullopt);
    }
    // Not searched: hidden folders, deeper folders.
    for (const auto& to : {place.home() / ".cache/Moved", place.home() / "Documents/a/b/Moved"}) {
        // A rename does not create missing parents, so they are made first.
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::rename(at, to);
        at = to;
        current = SharedFolders::currentURL(record, place.home());
        // Nothing is at the stored path any more; it is answered all the same, and without an
        // update, so a failed search never rewrites the record.
        EXPECT_EQ(current.location, shared) << "the stored path";
        EXPECT_EQ(current.updated, std::nullopt);
    }
}

TEST(SharedFoldersTest, AnotherFolderIsNeverTakenForADeletedOne) {
    FilesTestHome place;
    const auto shared = place.folder("Shared");
    const SharedFolderRecord record = chosen(shared);
    const auto other = place.folder("Other");
    // Taken while the folder exists, since the bookmarks below borrow its real numbers.
    const FolderIdentity otherIdentity = FolderIdentity::of(other).value();

    // Deleted and made again at the same place: a new folder, not taken for the old one.
    std::filesystem::remove(shared);
    std::filesystem::create_directory(shared);
    // A file system may give the new folder the old inode, and with coarse times the same birth
    // time too. Then the two are equal to the bookmark and cannot be told apart, so the check
    // applies only when the identities differ.
    if (FolderIdentity::of(shared) != FolderBookmark::decode(record.bookmark->bytes)->identity) {
        EXPECT_EQ(SharedFolders::currentURL(record, place.home()).updated, std::nullopt);
    }

    // A folder elsewhere with the old inode (numbers are reused) but another birth time, or a
    // bookmark that has no birth time to tell them apart: the stored path, never the other.
    FolderBookmark reused{otherIdentity, (place.home() / "Gone").native()};
    std::vector<FolderBookmark> bookmarks;
    if (reused.identity.birth) {
        // Moves the nanoseconds by one and wraps at a full second, so 999'999'999 becomes 0 and
        // the value stays in range while still differing from the real one.
        reused.identity.birth->second = (reused.identity.birth->second + 1) % 1'000'000'000;
        bookmarks.push_back(reused);
    }
    // This second bookmark has the matching inode and no birth time at all, which must not count
    // as a match. It is the only one tested where the file system keeps no birth times.
    reused.identity.birth.reset();
    bookmarks.push_back(reused);
    for (const FolderBookmark& bookmark : bookmarks) {
        SharedFolderRecord gone = record;
        gone.path = bookmark.path;
        gone.bookmark = Base64Data{bookmark.encode()};
        const auto current = SharedFolders::currentURL(gone, place.home());
        EXPECT_EQ(current.location, place.home() / "Gone");
        EXPECT_EQ(current.updated, std::nullopt);
    }

    // Bytes that are no bookmark fail to resolve; a record without one is found by its path.
    for (const Bytes& bytes : {Bytes{}, Bytes{1, 2, 3}, toBytes("OVBM\x01\x01")}) {
        SharedFolderRecord broken = record;
        broken.bookmark = Base64Data{bytes};
        // The bookmark itself yields nothing, yet the record is still usable: the next check finds
        // it by its path, where the folder was made again above.
        EXPECT_EQ(resolveBookmark(bytes, place.home()), std::nullopt);
        EXPECT_EQ(SharedFolders::currentURL(broken, place.home()).location, shared);
    }
    SharedFolderRecord plain = record;
    plain.bookmark.reset();
    // With no bookmark there is nothing to search by, so the stored path comes back even though no
    // folder is there.
    plain.path = (place.home() / "Nowhere").native();
    EXPECT_EQ(SharedFolders::currentURL(plain, place.home()).location, place.home() / "Nowhere");
}

TEST(SharedFoldersTest, BookmarkBytesRoundTripAndRefuseDamage) {
    const FolderBookmark bookmark{{7, 9, std::pair{std::int64_t{1'700'000'000}, 5u}}, "/home/p/A"};
    EXPECT_EQ(FolderBookmark::decode(bookmark.encode()), bookmark);
    Bytes bytes = bookmark.encode();
    // Cuts the bytes at each length from 0 up to one short of the whole. None may decode, so a
    // half-written bookmark is refused instead of giving a shortened path.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_EQ(FolderBookmark::decode(ByteView(bytes).first(cut)), std::nullopt) << cut;
    }
    bytes.push_back(0);
    EXPECT_EQ(FolderBookmark::decode(bytes), std::nullopt) << "trailing bytes";
    // Encoding accepts a relative path, and decoding is where it is refused. The bytes are
    // otherwise well formed, so the path is the sole reason.
    const FolderBookmark relative{{7, 9, std::nullopt}, "home/p/A"};
    EXPECT_EQ(FolderBookmark::decode(relative.encode()), std::nullopt);
}

}  // namespace
}  // namespace orvell::files
