#pragma once

// AtomicFileWriter: replaces a file so that readers, and the file after a crash or a full disk,
// see either the old contents whole or the new contents whole. The bytes go to a temporary file
// beside the target, are flushed to disk, given the requested mode, and renamed over the target;
// the folder is then flushed too. Missing folders are created with the requested folder mode.
// A writer destroyed before `commit` removes its temporary file and leaves the target alone.
//
// Failures throw std::system_error (with the errno and the path).

#include <sys/types.h>

#include <filesystem>
#include <optional>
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

    const std::filesystem::path& temporaryPath() const { return temporary_; }

private:
    void discard() noexcept;

    std::filesystem::path path_;
    std::filesystem::path temporary_;
    AtomicWriteOptions options_;
    int fd_ = -1;
};

// Creates `folder` and any missing parents, each with `mode` exactly (none: 0777 less the umask).
// An existing folder is left as it is; an existing non-folder is an error.
void createFolders(const std::filesystem::path& folder, std::optional<mode_t> mode);

}  // namespace orvell
