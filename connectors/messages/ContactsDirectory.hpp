#pragma once

// ContactsDirectory: the person's names for handles, read from their address book in vCard form:
// one .vcf file, or a folder of them (with one level of collection folders, as contact-syncing
// tools keep them). The whole book is read at the first question and kept until it changes: a
// watch of the book's folder (and of the file, or of the collections) marks it unloaded, and the
// next question reads it again. Without access to the book (VCardContactsAccess) it is empty.
//
// Safe from any thread: a lock guards the loaded book; matching runs on a copy. The watch runs on
// the loop it is given. Nothing here logs names, handles or paths.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectors/messages/ContactNameResolving.hpp"
#include "connectors/messages/PermissionProbe.hpp"
#include "platform/files/FileEventSource.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/runtime/MainLoop.hpp"

namespace orvell::messages {

// Access to the address book as the file system gives it: NOT_DETERMINED when there is no book at
// the path, DENIED when it cannot be read, GRANTED when it can. Nobody is asked: a request answers
// the status at once.
class VCardContactsAccess final : public ContactsAccess {
public:
    explicit VCardContactsAccess(std::filesystem::path path) : path_(std::move(path)) {}

    PermissionStatus contacts() override;
    PermissionStatus requestContacts() override { return contacts(); }

private:
    std::filesystem::path path_;
};

class ContactsDirectory final : public ContactNameResolving,
                                public std::enable_shared_from_this<ContactsDirectory> {
public:
    // $XDG_DATA_HOME/contacts.
    static std::filesystem::path defaultPath();
    // The user default "ContactsPath" when it is an absolute path, else defaultPath().
    static std::filesystem::path configuredPath(const UserDefaults& defaults);

    // `path`: a .vcf file or a folder of them; `access` decides whether it may be read.
    ContactsDirectory(std::filesystem::path path, std::shared_ptr<ContactsAccess> access);

    std::optional<std::string> name(std::string_view handle) const override;
    std::vector<ContactMatch> contacts(std::string_view query) const override;
    // The next question reads the book again.
    void invalidate();

    // Watches the book on `loop` (from that loop's thread) until the directory is gone or the
    // watch is stopped; `source` outlives the watch.
    void watchChanges(MainLoop& loop, FileEventSource& source);
    void stopWatching();

private:
    struct Book {
        std::map<std::string, std::string> names;  // by handle key
        std::vector<ContactMatch> all;
    };
    Book load() const;
    void ensureLoaded() const;
    void arm();

    const std::filesystem::path path_;
    const std::shared_ptr<ContactsAccess> access_;

    mutable std::mutex mutex_;
    mutable Book book_;
    mutable bool loaded_ = false;

    // On the watch's loop only.
    MainLoop* loop_ = nullptr;
    FileEventSource* source_ = nullptr;
    std::vector<std::unique_ptr<FileWatch>> watches_;
};

}  // namespace orvell::messages
