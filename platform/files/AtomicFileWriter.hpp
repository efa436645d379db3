#pragma once

// AtomicFileWriter: replaces a file so that readers, and the file after a crash or a full disk,
// see either the old contents whole or the new contents whole. The bytes go to a file of no name
// in the target's folder (O_TMPFILE) or, where the file system has none, to a temporary name
// beside the target; they are flushed to disk, given the requested mode and put in place by a
// rename; the folder is then flushed too. Missing folders are created with the requested folder
// mode. A writer destroyed before `commit` leaves the target alone and nothing behind; a writer
// killed mid-write leaves at most a locked temporary name, which the next write to the same
// file removes once no live writer holds it.
//
// Failures throw std::system_error (with the errno and the path).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/Bytes.hpp"

namespace orvell {

struct AtomicWriteOptions {
    // The file's mode, exactly (the umask does not narrow it); none: 0666 less the umask.
    std::optional<mode_t> fileMode;
    // The mode of each folder that has to be created, exactly; none: 0777 less the umask.
    // Folders that exist keep theirs.
    std::optional<mode_t> folderMode;
};

class AtomicFileWriter {
public:
    explicit AtomicFileWriter(std::filesystem::path path, AtomicWriteOptions options = {});
    // Writes `name` in the folder open as `folderDescriptor` (kept open by the caller while this
    // constructor runs; the writer holds its own copy). `folderMode` is not used.
    AtomicFileWriter(int folderDescriptor, std::string name, AtomicWriteOptions options = {});
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    void write(std::string_view bytes);
    void write(ByteView bytes);
    // Puts the new contents in place. After it (or after it throws) the writer is finished.
    void commit();

    // The whole replacement in one call.
    static void writeFile(const std::filesystem::path& path, std::string_view contents,
                          AtomicWriteOptions options = {});
    static void writeFile(int folderDescriptor, const std::string& name, std::string_view contents,
                          AtomicWriteOptions options = {});

    // Whether the bytes go to a file of no name (false: a temporary name beside the target).
    bool writesUnnamed() const { return temporaryName_.empty(); }

private:
    void open();
    void discard() noexcept;
    [[noreturn]] void failAndDiscard(int error, const std::string& what);
    void putInPlace();

    std::filesystem::path path_;  // for messages; the file itself is name_ in folder_
    std::string name_;
    std::string temporaryName_;  // empty while the bytes go to a file of no name
    AtomicWriteOptions options_;
    int folder_ = -1;
    int fd_ = -1;
};

// Creates `folder` and any missing parents, each with `mode` exactly (none: 0777 less the umask).
// An existing folder is left as it is; an existing non-folder is an error.
void createFolders(const std::filesystem::path& folder, std::optional<mode_t> mode);

// Removes the temporary files that writers of `name` in the folder left when they were killed
// (never one a live writer still holds). AtomicFileWriter calls it after each commit.
void sweepStaleTemporaryFiles(int folderDescriptor, std::string_view name) noexcept;

}  // namespace orvell
