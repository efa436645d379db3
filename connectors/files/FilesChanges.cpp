// The five tools that change files: write, edit, move, trash and make a folder. Each checks the
// folder and the rules, then the item, the size and the app's changes of the day; keeps the
// file's contents as they were where it changes them; makes the change through fds opened beneath
// the shared folder (never through a path again); counts it; and answers what the item is now.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "connectors/files/FileContents.hpp"
#include "connectors/files/FileCopy.hpp"
#include "connectors/files/FilesBackups.hpp"
#include "connectors/files/FilesConnector.hpp"
#include "kit/schemas/CharacterCount.hpp"
#include "platform/crypto/Base64.hpp"

namespace orvell::files {

namespace {

constexpr const char* kNameAFile = "Name a file inside the folder.";
constexpr const char* kCouldNotKeep =
    "Orvell couldn't keep a copy of the file as it was, so it didn't change it.";
constexpr const char* kChangedMeanwhile =
    "The file changed while Orvell was changing it, so Orvell left it as it is. Read it again "
    "and send the change once more.";
constexpr const char* kTextFilesOnly = "Only text files take text. Send other files as data.";

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// What tells one version of a file from another.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    explicit FileIdentity(const struct stat& facts)
        : device(facts.st_dev), inode(facts.st_ino), size(facts.st_size), modified(facts.st_mtim) {}

    // The inode is part of it, so a file swapped for another by rename counts as changed even with
    // the same size and time. The time is compared to the nanosecond, which can tell apart two
    // writes of equal length within one second.
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes written is an error here too; otherwise the loop could repeat without end.
        if (n <= 0) {
            fail(errno, "write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// All of the file, or the first FilesLimits::maximumChangeBytes + 1 bytes of a file that grew
// past the limit since it was examined (so the size check refuses it).
std::string readAll(int fd) {
    constexpr auto cap = static_cast<std::size_t>(FilesLimits::maximumChangeBytes) + 1;
    std::string bytes;
    char buffer[64 * 1024];
    while (bytes.size() < cap) {
        // The last read asks only for what is left up to the cap, so the result never holds more
        // than `cap` bytes.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, cap - bytes.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(errno, "read");
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// Syncs the folder open as `folder` (O_PATH too).
void syncFolder(int folder) {
    // fsync doesn't work on an O_PATH descriptor, so "." is opened again for reading. Failures are
    // ignored: a folder that can't be synced doesn't undo a change.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The file itself that a resolved item names, where it is now: for a link, where it leads. Its
// folder is opened beneath the root without links, so a file moved out of the shared folder
// since it was resolved is not found (INTERNAL).
RootDirectory::Place fileItself(const RootDirectory& directory,
                                const FilesConnector::Resolved& resolved) {
    // The place is asked of the open descriptor and not of the path, so a file renamed within the
    // shared folder since then is found under its present name.
    std::optional<RootDirectory::Place> place = directory.placeOf(resolved.fd.get());
    if (!place) {
        throw ConnectorError::internalError(kChangedMeanwhile);
    }
    return std::move(*place);
}

// The regular file `name` of `folder`, opened for reading without following a link or
// blocking; it must still be the file the resolution found (`expected`).
UniqueFd openForReading(int folder, const std::string& name, int expected) {
    // O_NONBLOCK matters when the name has come to lead to a FIFO, whose open would otherwise wait
    // for a writer. What was opened is then compared by device and inode with the descriptor from
    // the resolution, and only after that checked to be a regular file.
    UniqueFd fd(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        fail(errno, "open");
    }
    struct stat facts {};
    struct stat wanted {};
    if (::fstat(fd.get(), &facts) != 0 || ::fstat(expected, &wanted) != 0) {
        fail(errno, "fstat");
    }
    if (facts.st_dev != wanted.st_dev || facts.st_ino != wanted.st_ino) {
        throw ConnectorError::internalError(kChangedMeanwhile);
    }
    if (!S_ISREG(facts.st_mode)) {
        fail(EINVAL, "not a regular file");
    }
    return fd;
}

// Puts `bytes` in place of the file `name` of `folder`: a new file beside it with its mode (and,
// where allowed, its owner), synced, renamed over the name, and the folder synced. With
// `expected`, a file that is no longer that version is left alone (INTERNAL). A temporary file
// never stays behind.
void replaceContents(int folder, const std::string& name, std::string_view bytes,
                     const std::optional<FileIdentity>& expected) {
    // The mode and owner for the new file come from this look, and a changed version is refused
    // before anything is written.
    struct stat current {};
    if (::fstatat(folder, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(errno, "fstatat");
    }
    if (!S_ISREG(current.st_mode)) {
        fail(EINVAL, "not a regular file");
    }
    if (expected && !(FileIdentity(current) == *expected)) {
        throw ConnectorError::internalError(kChangedMeanwhile);
    }
    const std::string temporary = temporaryName(name);
    // Created as 0600 so that the contents aren't open to the group or others while they are being
    // written; the old file's mode follows once the bytes are in.
    UniqueFd fd(::openat(folder, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        fail(errno, "create");
    }
    try {
        writeAll(fd.get(), bytes);
        if (::fchmod(fd.get(), current.st_mode & 07777) != 0) {
            fail(errno, "fchmod");
        }
        if (::fchown(fd.get(), current.st_uid, current.st_gid) != 0) {
            // Only the owner's own files, or root, keep another owner; the mode stays.
        }
        // Synced before the rename: otherwise a crash could leave the name pointing at a file
        // whose data never reached the disk.
        if (::fsync(fd.get()) != 0) {
            fail(errno, "fsync");
        }
        // The second look comes right before the rename, since writing and syncing a large file
        // leaves time for someone else to change it. Without `expected` neither comparison is made
        // and the version found is replaced.
        struct stat now {};
        if (expected && (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                         !(FileIdentity(now) == *expected))) {
            throw ConnectorError::internalError(kChangedMeanwhile);
        }
        // The rename swaps the name over in one step, so a reader opening it gets the whole old
        // file or the whole new one.
        if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
            fail(errno, "rename");
        }
    } catch (...) {
        ::unlinkat(folder, temporary.c_str(), 0);
        throw;
    }
    // Outside the try: by now the temporary name is gone and the change stands.
    syncFolder(folder);
}

// Makes the file `name` in `folder` holding `bytes`, never over an existing item: written under a
// hidden temporary name, synced, then renamed into place without replacing.
bool createFile(int folder, const std::string& name, std::string_view bytes) {
    const std::string temporary = temporaryName(name);
    // 0666 less the process's umask gives the file the mode of an ordinary new one. If this open
    // fails nothing was made, so there is nothing to remove.
    UniqueFd fd(::openat(folder, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        return false;
    }
    try {
        writeAll(fd.get(), bytes);
        // RENAME_NOREPLACE makes an item that has appeared under `name` in the meantime an error
        // instead of overwriting it. The throw only leads to the handler below, which removes the
        // temporary file and turns the failure into false.
        if (::fsync(fd.get()) != 0 ||
            ::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
            fail(errno, "create");
        }
    } catch (...) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return false;
    }
    syncFolder(folder);
    return true;
}

// Moves the entry `name` of `from` to `toName` in `to`, never replacing anything. Across file
// systems a regular file is copied to a new file, synced, and only then removed from `from`; a
// failure leaves the source whole and removes the copy.
bool moveEntry(int from, const std::string& name, int to, const std::string& toName) {
    // On one file system this is the whole move, and it keeps the inode, mode and modification
    // time. Only EXDEV goes on to the copy.
    if (::renameat2(from, name.c_str(), to, toName.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EXDEV) {
        return false;
    }
    struct stat entry {};
    // Links, folders and special entries are refused here, so only a regular file can cross file
    // systems.
    if (::fstatat(from, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(entry.st_mode)) {
        return false;
    }
    UniqueFd source(
        ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    // The name was looked up twice, by fstatat and by openat; equal inode and device show that
    // both reached the same file.
    if (!source || ::fstat(source.get(), &opened) != 0 || opened.st_ino != entry.st_ino ||
        opened.st_dev != entry.st_dev) {
        return false;
    }
    // The copy is made under its final name, and O_EXCL does here what RENAME_NOREPLACE did above.
    // It starts as 0600 and gets the source's mode from copyFile.
    UniqueFd copy(
        ::openat(to, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy) {
        return false;
    }
    try {
        copyFile(source.get(), copy.get());
        // The new entry is synced before the old one is removed, so that a crash in between leaves
        // the file under at least one name.
        syncFolder(to);
        struct stat still {};
        // A source changed while it was being copied must not be removed, because the copy may
        // lack the change. Comparing with `entry`, taken before the open, covers the whole time of
        // the copy.
        if (::fstatat(from, name.c_str(), &still, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(FileIdentity(still) == FileIdentity(entry)) ||
            ::unlinkat(from, name.c_str(), 0) != 0) {
            fail(errno, "remove the source");
        }
    } catch (...) {
        ::unlinkat(to, toName.c_str(), 0);
        return false;
    }
    syncFolder(from);
    return true;
}

// The occurrences of `needle` in `text` from the start, not overlapping, that begin and end
// between two characters as a reader sees them: code points compared exactly, so "e" is not found
// in "e" followed by a combining accent.
std::vector<std::size_t> occurrences(const std::string& text, const std::string& needle) {
    // `needle` must not be empty: the search goes on at the end of each hit, so an empty one would
    // be found at the same place again and again. handleEditFile refuses an empty oldText before
    // calling.
    std::vector<std::size_t> found;
    std::size_t at = text.find(needle);
    if (at == std::string::npos) {
        return found;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // A UText over UTF-8 counts in bytes, so offsets from find can be given to isBoundary without
    // conversion.
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status) || !characters) {
        utext_close(utext);
        throw ConnectorError::internalError("Orvell couldn't read the file's characters.");
    }
    characters->setText(utext, status);
    while (at != std::string::npos) {
        const std::size_t end = at + needle.size();
        // In "e" + U+0301 + " e" the needle "e" is found at byte 0, but byte 1 lies inside the
        // accented character, so the search resumes at 1 and keeps only the hit at byte 4. A lone
        // "\n" isn't found in "\r\n" either, which counts as one character.
        if (characters->isBoundary(static_cast<int32_t>(at)) &&
            characters->isBoundary(static_cast<int32_t>(end))) {
            found.push_back(at);
            at = text.find(needle, end);
        } else {
            at = text.find(needle, at + 1);
        }
    }
    utext_close(utext);
    return found;
}

std::string editMessage(std::size_t n, const std::string& rest) {
    return "Edit " + std::to_string(n) + ": " + rest;
}

// The file's bytes with the identity they were read at, so that the swap can tell whether the
// file changed in between.
struct ReadFile {
    std::string bytes;
    FileIdentity version;
};

ReadFile readWithVersion(const RootDirectory& directory, const FilesConnector::Resolved& file) {
    const RootDirectory::Place place = fileItself(directory, file);
    const UniqueFd reader = openForReading(place.folder.get(), place.name, file.fd.get());
    struct stat facts {};
    if (::fstat(reader.get(), &facts) != 0) {
        fail(errno, "fstat");
    }
    // The version is taken before the reading. A change during the read then makes the later
    // comparison fail; taken afterwards, it could match a file whose bytes were read half old and
    // half new.
    const FileIdentity version(facts);
    return ReadFile{readAll(reader.get()), version};
}

// Keeps the file's previous version, then swaps in the new contents (refused when the file is
// no longer the one read at `readVersion`).
void keepAndReplace(FilesBackups& backups, const RootDirectory& directory,
                    const FilesConnector::Resolved& file, std::string_view content,
                    const std::optional<FileIdentity>& readVersion) {
    const RootDirectory::Place place = fileItself(directory, file);
    {
        // The copy comes first, so a file is replaced only after its old contents are kept. A
        // replacement refused afterwards leaves that copy in the backups.
        UniqueFd original;
        try {
            original = openForReading(place.folder.get(), place.name, file.fd.get());
            backups.keep(original.get(), file.components.back());
        } catch (const ConnectorError&) {
            // A ConnectorError, such as the one for a changed file, keeps its own message; other
            // exceptions, such as a write that failed on a full disk, become the message that no
            // copy was kept.
            throw;
        } catch (const std::exception&) {
            throw ConnectorError::internalError(kCouldNotKeep);
        }
    }
    replaceContents(place.folder.get(), place.name, content, readVersion);
}

}  // namespace

// ---- shared steps ----

FilesConnector::Resolved FilesConnector::existingFile(const std::string& path, const Root& root,
                                                      const RootDirectory& directory,
                                                      const FilesPolicy& policy) {
    Resolved resolved = resolve(path, root, directory, policy, true);
    // No components means that the path names the shared folder itself, which can't be changed as
    // a file.
    if (resolved.components.empty() || !resolved.item) {
        throw ConnectorError::invalidArgument(kNameAFile);
    }
    const FilesScope::Item& item = *resolved.item;
    // The app's rules are tested before the tests by kind below, so an item of a hidden kind gets
    // the same answer whatever it is.
    if (!allows(policy, item.kind)) {
        throw ConnectorError::hiddenByRules("This app may not see that kind of file.");
    }
    if (item.kind == FileEntryKind::folder) {
        throw ConnectorError::changeNotAllowed("Orvell changes files, not whole folders.");
    }
    if (item.kind == FileEntryKind::package) {
        throw ConnectorError::changeNotAllowed(
            "Orvell doesn't change packages (apps, or documents made of many files).");
    }
    // An item without a known size counts as 0 here and passes; the callers that read the contents
    // check the bytes again.
    checkChangeSize(item.sizeBytes.value_or(0), "That file");
    return resolved;
}

void FilesConnector::checkChangeSize(std::int64_t size, std::string_view subject) {
    // Exactly the limit passes and one byte more is refused, which is why readAll stops at one
    // byte past it.
    if (size > FilesLimits::maximumChangeBytes) {
        throw ConnectorError::changeNotAllowed(
            std::string(subject) + " is over " +
            std::to_string(FilesLimits::maximumChangeMegabytes) +
            " MB, the largest file Orvell lets an AI app change. It can still read it.");
    }
}

void FilesConnector::checkDailyChanges(const FilesPolicy& policy, const std::string& agentId) {
    const std::int64_t limit = changesPerDay(policy);
    const FilesChangeCounter counter = store_->state().changes;
    // With a limit of 50, an app at 49 changes may make one more and is refused at 50; a limit of
    // 0 refuses every change. This only looks: recordChange counts, after the change has
    // succeeded, so a failed one costs nothing.
    if (counter.count(agentId, nowMilliseconds()) < limit) {
        return;
    }
    throw ConnectorError::rateLimited("The person lets this app make " + std::to_string(limit) +
                                      " changes to files a day, and it reached that.");
}

void FilesConnector::recordChange(const std::string& agentId) {
    const std::int64_t now = nowMilliseconds();
    store_->update([&](FilesConnectorState& state) { state.changes.record(agentId, now); });
}

FileEntry FilesConnector::finalLook(const Root& root, const Resolved& resolved, int folder,
                                    const std::string& name, const FilesPolicy& policy) const {
    // The entry is read from the disk again, so the answer shows the state after the change. By
    // then the change is made and counted, and a failure here undoes neither.
    std::optional<FilesScope::Item> item =
        FilesScope::item(folder, name, FilesScope::hiddenNames(folder));
    if (!item) {
        throw ConnectorError::internalError("The change was made but the file can't be found.");
    }
    item->downloaded = isDownloaded(resolved.url);
    return entry(root, resolved.components, *item, policy);
}

// ---- the tools ----

FileChangeResult FilesConnector::handleWriteFile(const WriteFileArguments& arguments,
                                                 const FilesPolicy& policy,
                                                 const std::string& agentId) {
    const Root root = changeableRoot(arguments.folderId, policy);
    // Equal means that both were given or neither was.
    if (arguments.text.has_value() == arguments.data.has_value()) {
        throw ConnectorError::invalidArgument("Give either text or data.");
    }
    std::string content;
    if (arguments.text) {
        // UTF-8 never has more characters than bytes, so the characters are counted only when the
        // bytes are already over the limit.
        if (arguments.text->size() >
                static_cast<std::size_t>(FilesLimits::maximumWriteCharacters) &&
            characterCount(*arguments.text) >
                static_cast<std::size_t>(FilesLimits::maximumWriteCharacters)) {
            throw ConnectorError::invalidArgument(
                "text can be at most " + std::to_string(FilesLimits::maximumWriteCharacters) +
                " characters.");
        }
        content = *arguments.text;
    } else {
        std::optional<Bytes> data =
            base64Decode(*arguments.data, {.ignoreUnknownCharacters = true});
        if (!data) {
            throw ConnectorError::invalidArgument("data isn't base64.");
        }
        content.assign(data->begin(), data->end());
    }
    const RootDirectory directory = openRoot(root);
    FileChangeResult result;
    result.folderName = root.record.name;

    if (arguments.mode == FileWriteMode::create) {
        const Resolved target = resolveNew(arguments.path, root, directory, policy, false);
        const std::string& name = target.components.back();
        // The kind comes from the name alone, as there is no file to look at yet; contents sent as
        // data skip this test.
        if (arguments.text && FilesScope::fileKind(name) != FileEntryKind::text) {
            throw ConnectorError::invalidArgument(
                "Text goes in text files (.txt, .md, .csv, .json\u2026). Send other files as "
                "data.");
        }
        checkChangeSize(static_cast<std::int64_t>(content.size()), "The new file");
        checkDailyChanges(policy, agentId);
        if (afterResolving_) {
            afterResolving_();
        }
        // The parent was opened while resolving and its folder may have been moved since, so holds
        // is asked right before the file is made.
        if (!directory.holds(target.parent.get()) ||
            !createFile(target.parent.get(), name, content)) {
            throw ConnectorError::internalError("Orvell couldn't make that file.");
        }
        recordChange(agentId);
        result.file = finalLook(root, target, target.parent.get(), name, policy);
        return result;
    }

    const Resolved file = existingFile(arguments.path, root, directory, policy);
    const FilesScope::Item& item = *file.item;
    // Set only for an append, whose result depends on what was read. A plain replacement leaves it
    // empty, and replaceContents then compares no size or time.
    std::optional<FileIdentity> readVersion;
    if (arguments.text) {
        if (item.kind != FileEntryKind::text) {
            throw ConnectorError::invalidArgument(kTextFilesOnly);
        }
        waitForDownload(file.url, item);
        if (arguments.mode == FileWriteMode::append) {
            ReadFile read = readWithVersion(directory, file);
            readVersion = read.version;
            std::string bytes = std::move(read.bytes);
            checkChangeSize(static_cast<std::int64_t>(bytes.size()), "That file");
            // Only a test: the decoded text is dropped and the raw bytes are extended, so a byte
            // order mark stays. Adding UTF-8 to a UTF-16 file, for instance, would leave one file
            // in two encodings.
            const std::optional<FileContents::DecodedText> decoded =
                FileContents::decodeText(bytes);
            if (!decoded || !decoded->isUTF8) {
                throw ConnectorError::invalidArgument(
                    "That file isn't UTF-8 text, so Orvell won't add to it.");
            }
            // Joined as they are: "a" and "b" give "ab", so a line break between them must be part
            // of the text sent.
            content = bytes + content;
        }
    } else {
        if (arguments.mode == FileWriteMode::append) {
            throw ConnectorError::invalidArgument("APPEND adds text; send text.");
        }
        waitForDownload(file.url, item);
    }
    // Checked on the sum, since an existing file and an addition that both pass can be too large
    // together.
    checkChangeSize(static_cast<std::int64_t>(content.size()), "The changed file");
    checkDailyChanges(policy, agentId);
    if (afterResolving_) {
        afterResolving_();
    }
    keepAndReplace(*backups_, directory, file, content, readVersion);
    recordChange(agentId);
    result.file = finalLook(root, file, file.parent.get(), file.components.back(), policy);
    result.previousVersionKept = true;
    return result;
}

FileChangeResult FilesConnector::handleEditFile(const EditFileArguments& arguments,
                                                const FilesPolicy& policy,
                                                const std::string& agentId) {
    const Root root = changeableRoot(arguments.folderId, policy);
    if (arguments.edits.empty() ||
        static_cast<std::int64_t>(arguments.edits.size()) > FilesLimits::maximumEdits) {
        throw ConnectorError::invalidArgument(
            "Send 1 to " + std::to_string(FilesLimits::maximumEdits) + " edits.");
    }
    const RootDirectory directory = openRoot(root);
    const Resolved file = existingFile(arguments.path, root, directory, policy);
    if (file.item->kind != FileEntryKind::text) {
        throw ConnectorError::invalidArgument(
            "Only text files can be edited. Replace other files with write_mac_file.");
    }
    waitForDownload(file.url, *file.item);
    std::optional<FileIdentity> readVersion;
    std::string bytes;
    {
        ReadFile read = readWithVersion(directory, file);
        readVersion = read.version;
        bytes = std::move(read.bytes);
        checkChangeSize(static_cast<std::int64_t>(bytes.size()), "That file");
    }
    // decodeText drops the mark from its text, so its presence is noted here and it is put back
    // before the file is written.
    const bool byteOrderMark = bytes.starts_with("\xEF\xBB\xBF");
    std::optional<FileContents::DecodedText> decoded = FileContents::decodeText(bytes);
    if (!decoded || !decoded->isUTF8) {
        throw ConnectorError::invalidArgument(
            "That file isn't UTF-8 text, so Orvell won't edit it.");
    }
    std::string text = std::move(decoded->text);
    std::int64_t replacements = 0;
    // Each edit searches the result of the ones before it, so their order matters. All of this
    // happens in memory, so when edit 3 fails the file on disk is still untouched, edits 1 and 2
    // included.
    for (std::size_t n = 1; n <= arguments.edits.size(); ++n) {
        const FileTextEdit& edit = arguments.edits[n - 1];
        if (edit.oldText.empty()) {
            throw ConnectorError::invalidArgument(editMessage(n, "oldText can't be empty."));
        }
        const std::vector<std::size_t> found = occurrences(text, edit.oldText);
        if (found.empty()) {
            throw ConnectorError::invalidArgument(editMessage(
                n,
                "oldText isn't in the file. Read it again and copy the text exactly. Nothing was "
                "changed."));
        }
        if (found.size() >= 2 && !edit.replaceAll.value_or(false)) {
            throw ConnectorError::invalidArgument(editMessage(
                n, "oldText appears " + std::to_string(found.size()) +
                       " times. Include more of the text around it, or set replaceAll. Nothing "
                       "was changed."));
        }
        std::string edited;
        edited.reserve(text.size());
        std::size_t from = 0;
        // Copies the stretch before each hit, then newText, and moves `from` past oldText. For "a
        // b a" with "a" replaced by "cc", the hits 0 and 4 give "cc", " b ", "cc", and then an
        // empty rest.
        for (const std::size_t at : found) {
            edited.append(text, from, at - from);
            edited += edit.newText;
            from = at + edit.oldText.size();
        }
        edited.append(text, from, std::string::npos);
        text = std::move(edited);
        replacements += static_cast<std::int64_t>(found.size());
    }
    const std::string content = (byteOrderMark ? "\xEF\xBB\xBF" : "") + text;
    checkChangeSize(static_cast<std::int64_t>(content.size()), "The changed file");
    checkDailyChanges(policy, agentId);
    if (afterResolving_) {
        afterResolving_();
    }
    keepAndReplace(*backups_, directory, file, content, readVersion);
    recordChange(agentId);
    FileChangeResult result;
    result.folderName = root.record.name;
    result.file = finalLook(root, file, file.parent.get(), file.components.back(), policy);
    result.previousVersionKept = true;
    result.replacements = replacements;
    return result;
}

FileChangeResult FilesConnector::handleMoveFile(const MoveFileArguments& arguments,
                                                const FilesPolicy& policy,
                                                const std::string& agentId) {
    const Root source = changeableRoot(arguments.folderId, policy);
    // Without toFolderId the move stays in the same shared folder; either way both ends go through
    // changeableRoot.
    const Root destination =
        changeableRoot(arguments.toFolderId.value_or(arguments.folderId), policy);
    const RootDirectory sourceDirectory = openRoot(source);
    const Resolved file = existingFile(arguments.path, source, sourceDirectory, policy);
    const RootDirectory destinationDirectory = openRoot(destination);
    const Resolved target =
        resolveNew(arguments.toPath, destination, destinationDirectory, policy, false);
    checkDailyChanges(policy, agentId);
    if (afterResolving_) {
        afterResolving_();
    }
    // Both parents are asked before anything moves. No previous version is kept, because a move
    // leaves the contents as they were.
    if (!sourceDirectory.holds(file.parent.get()) ||
        !destinationDirectory.holds(target.parent.get()) ||
        !moveEntry(file.parent.get(), file.components.back(), target.parent.get(),
                   target.components.back())) {
        throw ConnectorError::internalError("Orvell couldn't move that file.");
    }
    recordChange(agentId);
    FileChangeResult result;
    result.file =
        finalLook(destination, target, target.parent.get(), target.components.back(), policy);
    result.folderName = destination.record.name;
    result.fromFolderName = source.record.name;
    result.fromPath = FilesScope::joined(file.components);
    return result;
}

FileChangeResult FilesConnector::handleTrashFile(const FilePathArguments& arguments,
                                                 const FilesPolicy& policy,
                                                 const std::string& agentId) {
    const Root root = changeableRoot(arguments.folderId, policy);
    if (!allowsDelete(policy)) {
        throw ConnectorError::changeNotAllowed("This app may not put files in the Trash.");
    }
    const RootDirectory directory = openRoot(root);
    const Resolved file = existingFile(arguments.path, root, directory, policy);
    checkDailyChanges(policy, agentId);
    FileChangeResult result;
    // The entry is built before the file goes, since afterwards finalLook would no longer find it
    // under this name.
    result.file = entry(root, file.components, *file.item, policy);
    result.folderName = root.record.name;
    if (afterResolving_) {
        afterResolving_();
    }
    // Whatever goes wrong gets the same answer, and recordChange isn't reached, so the attempt
    // doesn't count.
    try {
        if (!directory.holds(file.parent.get())) {
            throw std::runtime_error("moved out of the shared folder");
        }
        trash_(file.parent.get(), file.components.back(), file.url);
    } catch (...) {
        throw ConnectorError::changeNotAllowed(
            "That file can't go in the Trash here, and Orvell never deletes for good.");
    }
    recordChange(agentId);
    result.inTrash = true;
    return result;
}

FileChangeResult FilesConnector::handleCreateFolder(const FilePathArguments& arguments,
                                                    const FilesPolicy& policy,
                                                    const std::string& agentId) {
    const Root root = changeableRoot(arguments.folderId, policy);
    const RootDirectory directory = openRoot(root);
    const Resolved target = resolveNew(arguments.path, root, directory, policy, true);
    checkDailyChanges(policy, agentId);
    if (afterResolving_) {
        afterResolving_();
    }
    const std::string& name = target.components.back();
    // mkdirat fails when the name exists, even as a link, so an item that has just appeared needs
    // no separate test. 0777 is reduced by the umask.
    if (!directory.holds(target.parent.get()) ||
        ::mkdirat(target.parent.get(), name.c_str(), 0777) != 0) {
        throw ConnectorError::internalError("Orvell couldn't make that folder.");
    }
    recordChange(agentId);
    FileChangeResult result;
    result.file = finalLook(root, target, target.parent.get(), name, policy);
    result.folderName = root.record.name;
    return result;
}

}  // namespace orvell::files
