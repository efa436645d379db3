/*
 * Answers name questions from vCard files. A question takes the lock, loads the book if it is
 * marked unloaded, and looks in the handle map or copies the contact list to match it outside the
 * lock. Loading checks access, gathers the files, reads each up to a size cap and fills both the
 * map and the list. File events only clear the loaded mark and set the watches anew; the reading
 * waits for the next question.
 */
#include "connectors/messages/ContactsDirectory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "connectors/messages/HandleKey.hpp"
#include "connectors/messages/StaticContactNames.hpp"
#include "connectors/messages/VCardReader.hpp"
#include "platform/files/ApplicationSupport.hpp"

namespace orvell::messages {

namespace {

bool isVCardFile(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    // `tolower` is undefined for negative values other than EOF, so each byte passes as unsigned
    // char; `.VCF` counts too.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".vcf" || extension == ".vcard";
}

// At most VCardReader::maximumFileBytes of a regular file; none when it cannot be read.
std::optional<std::string> readCapped(const std::filesystem::path& path) {
    // `O_NONBLOCK` keeps the open from hanging on a FIFO nobody writes to; the type is then
    // checked on the open descriptor, so the file cannot be swapped between check and read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        text.emplace();
        char buffer[64 * 1024];
        while (text->size() < VCardReader::maximumFileBytes) {
            // Never asks past the cap: with 10 bytes left to it, `want` is 10, not 65,536.
            const std::size_t want =
                std::min(sizeof buffer, VCardReader::maximumFileBytes - text->size());
            const ssize_t count = ::read(fd, buffer, want);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            // End of file, or an error midway: what was read so far is kept and parsed.
            if (count <= 0) {
                break;
            }
            text->append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(fd);
    return text;
}

// The book's files in a stable order: the file itself, or the folder's .vcf files and those of
// its collection folders, by path.
std::vector<std::filesystem::path> bookFiles(const std::filesystem::path& path) {
    std::error_code error;
    // A path that is missing or not a directory comes back as it is, whatever its extension;
    // `readCapped` sorts out what cannot be read.
    if (!std::filesystem::is_directory(path, error)) {
        return {path};
    }
    std::vector<std::filesystem::path> files;
    auto collect = [&](const std::filesystem::path& folder, bool descend) {
        std::error_code walkError;
        for (const auto& entry : std::filesystem::directory_iterator(folder, walkError)) {
            std::error_code typeError;
            if (entry.is_directory(typeError)) {
                if (descend) {
                    std::error_code innerError;
                    for (const auto& inner :
                         std::filesystem::directory_iterator(entry.path(), innerError)) {
                        std::error_code innerType;
                        if (inner.is_regular_file(innerType) && isVCardFile(inner.path())) {
                            files.push_back(inner.path());
                        }
                    }
                }
            } else if (entry.is_regular_file(typeError) && isVCardFile(entry.path())) {
                files.push_back(entry.path());
            }
        }
    };
    collect(path, true);
    // Directory order is unspecified, and in `load` a later file overwrites an earlier one's name
    // for the same handle, so sorting makes the winner stable.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

PermissionStatus VCardContactsAccess::contacts() {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) {
        // No such entry, or a path through something that is not a folder, means there is no book;
        // other errors mean it is out of reach.
        return errno == ENOENT || errno == ENOTDIR ? PermissionStatus::notDetermined
                                                   : PermissionStatus::denied;
    }
    // Listing a folder takes read permission, reaching the files in it takes search permission.
    const int mode = S_ISDIR(info.st_mode) ? R_OK | X_OK : R_OK;
    return ::access(path_.c_str(), mode) == 0 ? PermissionStatus::granted
                                              : PermissionStatus::denied;
}

std::filesystem::path ContactsDirectory::defaultPath() {
    return applicationSupportFolder() / "contacts";
}

std::filesystem::path ContactsDirectory::configuredPath(const UserDefaults& defaults) {
    if (const auto setting = defaults.string("ContactsPath")) {
        std::filesystem::path path(*setting);
        // A relative path would depend on the process's working directory, so it is passed over.
        if (path.is_absolute()) {
            return path;
        }
    }
    return defaultPath();
}

ContactsDirectory::ContactsDirectory(std::filesystem::path path,
                                     std::shared_ptr<ContactsAccess> access)
    : path_(std::move(path)), access_(std::move(access)) {}

ContactsDirectory::Book ContactsDirectory::load() const {
    Book book;
    if (!access_ || access_->contacts() != PermissionStatus::granted) {
        return book;
    }
    try {
        for (const auto& file : bookFiles(path_)) {
            const auto text = readCapped(file);
            if (!text) {
                continue;
            }
            for (const VCardContact& contact : VCardReader::read(*text)) {
                const auto name = contact.displayName();
                if (!name) {
                    continue;
                }
                for (const auto& phone : contact.phones) {
                    // The last contact with a handle gives its name: if Ann and then Bo list the
                    // same number, `name` answers Bo.
                    book.names.insert_or_assign(HandleKey::key(phone.number), *name);
                }
                for (const auto& email : contact.emails) {
                    book.names.insert_or_assign(HandleKey::key(email), *name);
                }
                ContactMatch match{*name, {}};
                // Two passes put mobile numbers first and keep the card's order within each group:
                // home 1, mobile 2, mobile 3 becomes 2, 3, 1, then the e-mail addresses.
                for (const auto& phone : contact.phones) {
                    if (phone.mobile) {
                        match.handles.push_back(phone.number);
                    }
                }
                for (const auto& phone : contact.phones) {
                    if (!phone.mobile) {
                        match.handles.push_back(phone.number);
                    }
                }
                match.handles.insert(match.handles.end(), contact.emails.begin(),
                                     contact.emails.end());
                if (!match.handles.empty()) {
                    book.all.push_back(std::move(match));
                }
            }
        }
    } catch (const std::exception&) {
        // An address book that cannot be read as a whole is an empty one.
        return Book{};
    }
    return book;
}

// The caller holds `mutex_`. An empty book counts as loaded too, so a refused access is not asked
// about again until `invalidate`.
void ContactsDirectory::ensureLoaded() const {
    if (!loaded_) {
        book_ = load();
        loaded_ = true;
    }
}

std::optional<std::string> ContactsDirectory::name(std::string_view handle) const {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    const auto it = book_.names.find(HandleKey::key(handle));
    if (it == book_.names.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<ContactMatch> ContactsDirectory::contacts(std::string_view query) const {
    std::vector<ContactMatch> all;
    {
        // Only the load and the copy happen under the lock, so a slow match does not hold up other
        // questions.
        std::lock_guard lock(mutex_);
        ensureLoaded();
        all = book_.all;
    }
    return bestMatches(all, query);
}

void ContactsDirectory::invalidate() {
    std::lock_guard lock(mutex_);
    loaded_ = false;
}

void ContactsDirectory::watchChanges(MainLoop& loop, FileEventSource& source) {
    // Both pointers must be set before `arm`, which dereferences them.
    loop_ = &loop;
    source_ = &source;
    arm();
}

void ContactsDirectory::stopWatching() {
    watches_.clear();
    // With `source_` null, a callback that still runs does not arm again.
    loop_ = nullptr;
    source_ = nullptr;
}

void ContactsDirectory::arm() {
    watches_.clear();
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    if (std::filesystem::is_directory(path_, error)) {
        // The folder, and each collection folder in it: their entries come and go as contacts
        // are written.
        paths.push_back(path_);
        try {
            for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
                std::error_code typeError;
                if (entry.is_directory(typeError)) {
                    paths.push_back(entry.path());
                }
            }
        } catch (const std::exception&) {
            // A folder that cannot be listed to its end: watch what was found.
        }
    } else {
        // The file's folder sees it replaced or made; the file's own watch sees it written.
        paths.push_back(path_.parent_path());
        paths.push_back(path_);
    }
    for (const auto& path : paths) {
        // The callback holds the directory weakly, so a watch, which the directory owns, does not
        // keep its owner alive; `self` keeps it alive while the callback works. The directory must
        // be owned by a `shared_ptr`, or `lock` finds nothing.
        auto watch = source_->watch(path, *loop_, [weak = weak_from_this()](const FileEvent&) {
            if (const auto self = weak.lock()) {
                self->invalidate();
                // What exists may have changed: watch what is there now.
                if (self->source_ != nullptr) {
                    self->arm();
                }
            }
        });
        if (watch) {
            watches_.push_back(std::move(watch));
        }
    }
}

}  // namespace orvell::messages
