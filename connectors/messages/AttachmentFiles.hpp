#pragma once

// The only way to an attachment's file. A stored path names a file only when, with a leading
// "~/" expanded to the home folder, it lies inside the Attachments folder beside the database,
// symlinks included; the file is opened from that folder so that nothing on the way can lead
// out of it, and only regular files count. Anything else is no file.

#include <filesystem>
#include <optional>
#include <string>

namespace orvell::messages {

// An open, read-only descriptor of an attachment's regular file; closed when destroyed.
class AttachmentFile {
public:
    explicit AttachmentFile(int descriptor) : descriptor_(descriptor) {}
    ~AttachmentFile();
    AttachmentFile(AttachmentFile&& other) noexcept : descriptor_(other.descriptor_) {
        other.descriptor_ = -1;
    }
    AttachmentFile& operator=(AttachmentFile&& other) noexcept;
    AttachmentFile(const AttachmentFile&) = delete;
    AttachmentFile& operator=(const AttachmentFile&) = delete;

    int descriptor() const { return descriptor_; }

private:
    int descriptor_;
};

class AttachmentFiles {
public:
    // `databaseFile` is the Messages database; `home` is what "~/" stands for.
    AttachmentFiles(const std::filesystem::path& databaseFile, std::filesystem::path home);

    // <folder of the database>/Attachments.
    const std::filesystem::path& folder() const { return folder_; }

    // The stored path with a leading "~/" expanded; none for "~user/", a bare "~" or a relative
    // path.
    std::optional<std::filesystem::path> expanded(const std::string& stored) const;
    // The regular file the stored path names inside the Attachments folder, open for reading.
    std::optional<AttachmentFile> open(const std::string& stored) const;
    bool exists(const std::string& stored) const { return open(stored).has_value(); }

private:
    std::optional<std::filesystem::path> relativeInside(const std::filesystem::path& path) const;

    std::filesystem::path folder_;
    std::filesystem::path home_;
};

}  // namespace orvell::messages
