/*
 * Answers each request from the folders as they stand on disk: check access, list the folders,
 * parse their item files through a cache. Reading, updating and removing go on to an index that
 * gives each task its identifier and remembers its file. An edit or removal uses that index just
 * to find the file, then reads it afresh and replaces or removes it if its key still equals the
 * one read. The mutex covers the cache, the set of logged files and the fetch counter, and is not
 * held while files are read, parsed or written. A failed save empties the cache and leaves as a
 * RemindersStoreError.
 */
#include "connectors/reminders/VdirRemindersStore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "connectors/reminders/VdirItem.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/crypto/UUID.hpp"
#include "platform/files/AtomicFileWriter.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::reminders {

namespace fs = std::filesystem;
using vdir::ParsedItem;

// A list as found by one walk of the root. `writable` is a snapshot from that walk, so a later
// write can still fail.
struct VdirRemindersStore::ListFolder {
    std::string identifier;
    fs::path path;
    std::string title;
    std::string account;
    bool writable = false;
};

// A parsed file with the key it had when read. The parse holds as long as the path still gives an
// equal key.
struct VdirRemindersStore::Cached {
    FileKey key;
    ParsedItem item;
};

// What one call sees of the tree. Entries refer to their list by position, so `lists` must not be
// reordered or shortened once `items` is filled.
struct VdirRemindersStore::Index {
    struct Entry {
        std::size_t list = 0;
        std::string fileName;
        std::shared_ptr<const Cached> cached;
        // The identifier given to callers, which differs from the item's UID when that is missing
        // or already taken.
        std::string identifier;
    };
    std::vector<ListFolder> lists;
    std::vector<Entry> items;
};

namespace {

constexpr const char* displayNameFile = "displayname";
// In bytes; a longer "displayname" file is not read and the list gets its folder's name.
constexpr std::size_t maximumDisplayName = 4096;

// Folds seconds and nanoseconds into one number: 5 s and 7 ns become 5'000'000'007. The change
// time is part of the key because a rewrite of equal size that puts the old modification time back
// would otherwise look unchanged.
VdirRemindersStore::FileKey keyOf(const struct stat& status) {
    VdirRemindersStore::FileKey key;
    key.device = status.st_dev;
    key.inode = status.st_ino;
    key.size = status.st_size;
    key.modified = std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec;
    key.changed = std::int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec;
    return key;
}

// Looks at the path itself, so a link put in the file's place gives the link's own key. None, for
// a file that is gone, equals no key and therefore counts as changed.
std::optional<VdirRemindersStore::FileKey> currentKey(const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return keyOf(status);
}

struct FileRead {
    std::string text;
    VdirRemindersStore::FileKey key;
    // The permission bits, handed on when the file is replaced so that an edit keeps them.
    mode_t mode = 0600;
};

// A regular file of at most `limit` bytes, never through a link.
std::optional<FileRead> readRegularFile(const fs::path& file, std::size_t limit) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO; the
    // S_ISREG test then turns it away.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        return std::nullopt;
    }
    FileRead read;
    struct stat status {};
    // Asks the open descriptor, not the path, so that type, size and key belong to the file whose
    // bytes are read even if the path is replaced meanwhile.
    bool usable = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                  static_cast<std::uint64_t>(status.st_size) <= limit;
    if (usable) {
        read.key = keyOf(status);
        read.mode = status.st_mode & 07777;
        read.text.resize(static_cast<std::size_t>(status.st_size));
        std::size_t filled = 0;
        while (usable && filled < read.text.size()) {
            const ssize_t got =
                ::read(descriptor, read.text.data() + filled, read.text.size() - filled);
            // A signal that came before any byte was read; the same position is tried again.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        read.text.resize(filled);
    }
    ::close(descriptor);
    if (!usable) {
        return std::nullopt;
    }
    return read;
}

struct FolderEntries {
    std::vector<std::string> items;    // *.ics regular files, by name
    std::vector<std::string> folders;  // sub-folders (not links, not hidden)
    bool hasDisplayName = false;
};

// A folder that can't be opened reads as an empty one. Names are sorted because readdir promises
// no order, and the order decides which of two items with the same UID keeps it as identifier.
FolderEntries entriesOf(const fs::path& folder) {
    FolderEntries entries;
    DIR* stream = ::opendir(folder.c_str());
    if (stream == nullptr) {
        return entries;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') {
            continue;
        }
        unsigned char type = entry->d_type;
        // Some file systems leave the type out of the directory entry, so the file has to be
        // asked.
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (::lstat((folder / name).c_str(), &status) != 0) {
                continue;
            }
            // DT_LNK stands here for everything that is neither folder nor regular file; neither
            // branch below takes it.
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            entries.folders.push_back(name);
        } else if (type == DT_REG) {
            if (name == displayNameFile) {
                entries.hasDisplayName = true;
            } else if (name.size() > 4 && name.ends_with(".ics")) {
                entries.items.push_back(name);
            }
        }
    }
    ::closedir(stream);
    std::sort(entries.items.begin(), entries.items.end());
    std::sort(entries.folders.begin(), entries.folders.end());
    return entries;
}

// A "displayname" of "  Work\n" gives "Work". A missing, too long or blank file, or one with a NUL
// in the text, gives the folder's name.
std::string titleOf(const fs::path& folder, const std::string& name) {
    if (const std::optional<FileRead> read =
            readRegularFile(folder / displayNameFile, maximumDisplayName)) {
        std::string_view text = read->text;
        // The cast matters: isspace is undefined for negative values, which bytes of non-ASCII
        // text are where char is signed.
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
            text.remove_suffix(1);
        }
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
            text.remove_prefix(1);
        }
        if (!text.empty() && text.find('\0') == std::string_view::npos) {
            return repairUtf8(text);
        }
    }
    return repairUtf8(name);
}

// Tests the folder, not its files, since replacing or unlinking a file changes the folder. It
// reads the owner's write bit and the mount's read-only flag, and answers false when either can't
// be read.
bool isWritable(const fs::path& folder) {
    struct stat status {};
    struct statvfs system {};
    return ::stat(folder.c_str(), &status) == 0 && (status.st_mode & S_IWUSR) != 0 &&
           ::statvfs(folder.c_str(), &system) == 0 && (system.f_flag & ST_RDONLY) == 0;
}

// Ends a read past its deadline as well as one past the thread's budget. Both arise before the try
// blocks of the changing methods, so the cache is kept and a repeated call goes on from it.
RemindersStoreError noAnswerInTime() {
    return RemindersStoreError::saveFailed("Reminders didn't answer in time.");
}

// The read budget in force on this thread, if any.
struct ReadBudget {
    // The store the limit was set for; another store used by the same work reads without limit.
    const VdirRemindersStore* store = nullptr;
    std::chrono::steady_clock::time_point end;
    std::size_t filesRead = 0;
    // Set when a file is refused, so the answer is right even if the work swallows the error.
    bool spent = false;
};
// Points into the running withReadBudget call's stack frame, so it must be put back before that
// call ends.
thread_local ReadBudget* readBudget = nullptr;

RemindersStoreError listLocked() {
    return RemindersStoreError::saveFailed("The list can't be changed.");
}

// Thrown when the file changed during the second attempt as well.
RemindersStoreError changedMeanwhile() {
    return RemindersStoreError::saveFailed("The reminder was changed elsewhere while saving.");
}

}  // namespace

// permissions_ is built from options_, so options_ must stay declared before it in the class.
VdirRemindersStore::VdirRemindersStore(VdirRemindersStoreOptions options)
    : options_(std::move(options)), permissions_(options_.permissionsFile) {}

VdirRemindersStore::~VdirRemindersStore() = default;

bool VdirRemindersStore::withReadBudget(std::chrono::milliseconds budget,
                                        const std::function<void()>& work) {
    ReadBudget limit{this, options_.steadyNow() + budget};
    // Calls can nest: the inner limit replaces the outer one while it runs, and the outer one then
    // comes back into force.
    ReadBudget* const outer = readBudget;
    readBudget = &limit;
    try {
        work();
    } catch (...) {
        // Without this, a throw from the work would leave the pointer aimed at a frame that is
        // gone. The error goes on to the caller, who then gets no answer about the budget.
        readBudget = outer;
        throw;
    }
    readBudget = outer;
    return limit.spent;
}

// The set of logged files stays, so a file parsed again is not logged again.
void VdirRemindersStore::dropCache() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::uint64_t VdirRemindersStore::fetches() const {
    std::lock_guard lock(mutex_);
    return fetches_;
}

// An unanswered question is reported as such before the disk is looked at. A granted answer turns
// into denied while the root is missing or unreadable, and back once it can be read.
PermissionStatus VdirRemindersStore::authorization() {
    const PermissionStatus recorded =
        permissions_.status(StandInPermissions::key(PermissionKind::reminders));
    if (recorded == PermissionStatus::notDetermined) {
        return recorded;
    }
    struct stat status {};
    // Search permission is needed besides read permission: without it the names can be listed but
    // nothing below the root can be opened.
    const bool readable = ::stat(options_.root.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
                          ::access(options_.root.c_str(), R_OK | X_OK) == 0;
    return recorded == PermissionStatus::granted && readable ? PermissionStatus::granted
                                                             : PermissionStatus::denied;
}

// Makes a first list when access is granted and no root exists; an existing root, even an empty
// one, is left alone. The "displayname" file is what makes the new, still empty folder count as a
// list.
PermissionStatus VdirRemindersStore::requestAccess() {
    const PermissionStatus answer =
        permissions_.request(StandInPermissions::key(PermissionKind::reminders));
    std::error_code error;
    if (answer == PermissionStatus::granted && !fs::exists(options_.root, error)) {
        try {
            createFolders(options_.root / "Reminders", mode_t{0700});
            AtomicFileWriter::writeFile(options_.root / "Reminders" / displayNameFile, "Reminders",
                                        {mode_t{0600}, mode_t{0700}});
        } catch (const std::system_error&) {
            // The answer below tells whether the folder can be used.
        }
    }
    return authorization();
}

void VdirRemindersStore::requireAccess() {
    if (authorization() != PermissionStatus::granted) {
        throw RemindersStoreError::notAuthorized();
    }
}

// Null when the file is missing, is not a regular file or is too large. A hit costs one lstat.
// Items without a task are cached too, so a calendar's event files are not parsed anew at each
// call.
std::shared_ptr<const VdirRemindersStore::Cached> VdirRemindersStore::item(const fs::path& file) {
    const std::optional<FileKey> key = currentKey(file);
    if (!key) {
        return nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        const auto found = cache_.find(file.native());
        if (found != cache_.end() && found->second->key == *key) {
            return found->second;
        }
    }
    ReadBudget* const budget =
        readBudget != nullptr && readBudget->store == this ? readBudget : nullptr;
    // The first uncached file is read even when the time is already up. Each run thus gets at
    // least one file further, and repeating the work ends at some point even with a budget of
    // zero.
    if (budget && budget->filesRead > 0 && options_.steadyNow() >= budget->end) {
        budget->spent = true;
        throw noAnswerInTime();
    }
    const std::optional<FileRead> read = readRegularFile(file, vdir::maximumItemSize);
    if (!read) {
        return nullptr;
    }
    // Takes the key from the read, not the earlier lstat, so key and text match if the file was
    // replaced in between. Parsing runs unlocked; two threads may parse the same file, and the
    // later result stays.
    auto cached = std::make_shared<Cached>(Cached{read->key, vdir::parseItem(read->text, zone())});
    if (budget) {
        ++budget->filesRead;
    }
    bool firstUnusedZone = false;
    {
        std::lock_guard lock(mutex_);
        cache_[file.native()] = cached;
        // insert reports true just for a path not yet in the set, which limits the notice to one
        // per file.
        firstUnusedZone = cached->item.zoneNotUsed && zonesLogged_.insert(file.native()).second;
    }
    if (firstUnusedZone) {
        Logger(std::string(OrvellIdentity::remindersBundleIdentifier), "store")
            .notice("A task file's time zone was not used: %{public}s", file.filename().string());
    }
    return cached;
}

// Stops at the first task, so a folder of events alone has all its items parsed before it is
// turned down. A folder without items passes, which lets a new list with just a "displayname" show
// up.
bool VdirRemindersStore::holdsTasksOrNothing(const fs::path& folder) {
    const FolderEntries entries = entriesOf(folder);
    if (entries.items.empty()) {
        return true;
    }
    for (const std::string& name : entries.items) {
        const auto cached = item(folder / name);
        if (cached && cached->item.isReminder) {
            return true;
        }
    }
    return false;
}

std::vector<VdirRemindersStore::ListFolder> VdirRemindersStore::listFolders() {
    std::vector<ListFolder> lists;
    const auto addIfList = [&](const fs::path& folder, const std::string& identifier,
                               const std::string& name, const std::string& account,
                               const FolderEntries& entries) {
        if (holdsTasksOrNothing(folder)) {
            (void)entries;
            lists.push_back(
                ListFolder{identifier, folder, titleOf(folder, name), account, isWritable(folder)});
        }
    };
    for (const std::string& name : entriesOf(options_.root).folders) {
        const fs::path folder = options_.root / name;
        const FolderEntries entries = entriesOf(folder);
        // A folder with items or a "displayname" is not searched for inner lists, not even when it
        // holds events alone and is dropped. Otherwise root/Work/Tasks/a.ics makes "Work/Tasks" a
        // list of the account "Work".
        if (entries.hasDisplayName || !entries.items.empty()) {
            addIfList(folder, name, name, "Reminders", entries);
            continue;
        }
        for (const std::string& inner : entries.folders) {
            const fs::path list = folder / inner;
            const FolderEntries listEntries = entriesOf(list);
            if (listEntries.hasDisplayName || !listEntries.items.empty()) {
                addIfList(list, name + "/" + inner, inner, repairUtf8(name), listEntries);
            }
        }
    }
    // The walk alone doesn't give this order: it meets "a/b" before "a-b", while '-' sorts before
    // '/'. A fixed order of lists keeps identifiers stable when two lists hold the same UID.
    std::sort(lists.begin(), lists.end(),
              [](const ListFolder& a, const ListFolder& b) { return a.identifier < b.identifier; });
    return lists;
}

// The deadline is checked before each item; changes pass none, so they can search the whole tree.
VdirRemindersStore::Index VdirRemindersStore::index(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    Index index;
    index.lists = listFolders();
    // Spans all lists, since an identifier has to name one task in the whole store.
    std::set<std::string> taken;
    for (std::size_t list = 0; list < index.lists.size(); ++list) {
        const ListFolder& folder = index.lists[list];
        for (const std::string& name : entriesOf(folder.path).items) {
            if (deadline && options_.steadyNow() > *deadline) {
                throw noAnswerInTime();
            }
            auto cached = item(folder.path / name);
            if (!cached || !cached->item.isReminder) {
                continue;
            }
            std::string identifier = cached->item.uid.value_or("");
            // If a.ics and b.ics of the list "Home" both have the UID 42, a.ics gets "42" and
            // b.ics "file:Home/b.ics". Once a.ics is gone, b.ics becomes "42" at the next
            // indexing.
            if (identifier.empty() || taken.contains(identifier)) {
                identifier = "file:" + folder.identifier + "/" + name;
            }
            taken.insert(identifier);
            // The entry shares ownership of the parsed item, so emptying the cache on another
            // thread doesn't pull it away.
            index.items.push_back({list, name, std::move(cached), std::move(identifier)});
        }
    }
    return index;
}

// Works on a copy, as the cached item is shared. Fills in what the parser leaves empty; a task
// without its own modification date takes the file's.
ReminderRecord VdirRemindersStore::recordOf(const Cached& cached, const std::string& identifier,
                                            const std::string& listIdentifier) const {
    ReminderRecord record = cached.item.record;
    record.identifier = identifier;
    record.listIdentifier = listIdentifier;
    if (!record.lastModifiedDate) {
        record.lastModifiedDate = Date(std::chrono::duration_cast<Date::duration>(
            std::chrono::nanoseconds(cached.key.modified)));
    }
    return record;
}

std::vector<ReminderListRecord> VdirRemindersStore::lists() {
    requireAccess();
    std::vector<ReminderListRecord> records;
    for (const ListFolder& folder : listFolders()) {
        records.push_back({folder.identifier, folder.title, folder.account, folder.writable});
    }
    return records;
}

std::vector<ReminderRecord> VdirRemindersStore::reminders(
    const std::vector<std::string>& listIdentifiers) {
    requireAccess();
    const std::set<std::string> wanted(listIdentifiers.begin(), listIdentifiers.end());
    const std::vector<ListFolder> folders = listFolders();
    // When none of the wanted lists exists the answer is empty, and the call doesn't count as a
    // fetch.
    if (std::none_of(folders.begin(), folders.end(), [&](const ListFolder& folder) {
            return wanted.contains(folder.identifier);
        })) {
        return {};
    }
    {
        std::lock_guard lock(mutex_);
        ++fetches_;
    }
    // Indexes all lists, not just the wanted ones: whether an item may use its UID depends on the
    // lists before it. The filter comes afterwards.
    const Index found = index(options_.steadyNow() + options_.readLimit);
    std::vector<ReminderRecord> records;
    for (const Index::Entry& entry : found.items) {
        const ListFolder& folder = found.lists[entry.list];
        if (wanted.contains(folder.identifier)) {
            records.push_back(recordOf(*entry.cached, entry.identifier, folder.identifier));
        }
    }
    return records;
}

// Callers run this inside their try blocks, so a throw from the hook takes the same path as a
// failed write.
void VdirRemindersStore::changing(const fs::path& file) {
    if (options_.beforeChange) {
        options_.beforeChange(file);
    }
}

// Empties the cache first, since a failed save leaves open what is on disk. A store error keeps
// its kind and message, and a system error gives its text, such as "No space left on device.";
// anything else gets a general message.
void VdirRemindersStore::saveFailedAfter(const std::exception& error) {
    dropCache();
    if (const auto* store = dynamic_cast<const RemindersStoreError*>(&error)) {
        throw *store;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        throw RemindersStoreError::saveFailed(system->code().message() + ".");
    }
    throw RemindersStoreError::saveFailed("The reminder's file couldn't be written.");
}

ReminderRecord VdirRemindersStore::create(const ReminderEdit& edit,
                                          const std::string& listIdentifier) {
    requireAccess();
    const std::vector<ListFolder> folders = listFolders();
    const auto named = [&](const std::string& identifier) {
        return std::find_if(folders.begin(), folders.end(), [&](const ListFolder& folder) {
            return folder.identifier == identifier;
        });
    };
    // The list passed in must exist even if the edit names another. The edit's list wins when it
    // exists and is ignored when it doesn't.
    auto list = named(listIdentifier);
    if (list == folders.end()) {
        throw RemindersStoreError::listNotFound();
    }
    if (edit.listIdentifier && named(*edit.listIdentifier) != folders.end()) {
        list = named(*edit.listIdentifier);
    }
    if (!list->writable) {
        throw listLocked();
    }
    // The UID doubles as the file name, so a new task gets a file of its own.
    const std::string uid = UUID::random().lowercaseString();
    const fs::path file = list->path / (uid + ".ics");
    try {
        const Date now = options_.now();
        const std::string text = vdir::editItem(vdir::newItemText(uid, now), edit, now);
        changing(file);
        AtomicFileWriter::writeFile(file, text, {mode_t{0600}, std::nullopt});
        // Parses the text just written, so the caller gets the values a later read would give. The
        // result is not put in the cache; the next read fills that from the file.
        auto cached = std::make_shared<Cached>(
            Cached{currentKey(file).value_or(FileKey{}), vdir::parseItem(text, zone())});
        return recordOf(*cached, uid, list->identifier);
    } catch (const std::exception& error) {
        saveFailedAfter(error);
    }
}

// Needs the full index, because an identifier may be one made up from list and file name, which no
// item's text holds.
ReminderRecord VdirRemindersStore::update(const std::string& reminderIdentifier,
                                          const ReminderEdit& edit) {
    requireAccess();
    Index found = index(std::nullopt);
    for (std::size_t i = 0; i < found.items.size(); ++i) {
        if (found.items[i].identifier == reminderIdentifier) {
            return edited(found, i, edit);
        }
    }
    throw RemindersStoreError::notFound();
}

// Edits in place when the list stays the same, else writes the task to the target list and takes
// it out of the source. Returns the record parsed from the text written.
ReminderRecord VdirRemindersStore::edited(Index& index, std::size_t position,
                                          const ReminderEdit& edit) {
    const Index::Entry& entry = index.items[position];
    const ListFolder& source = index.lists[entry.list];
    // An edit that names an unknown list leaves the task where it is.
    const ListFolder* target = &source;
    if (edit.listIdentifier) {
        for (const ListFolder& folder : index.lists) {
            if (folder.identifier == *edit.listIdentifier) {
                target = &folder;
            }
        }
    }
    // A move takes the task out of the source folder, so both folders must be writable.
    if (!source.writable || !target->writable) {
        throw listLocked();
    }
    const fs::path file = source.path / entry.fileName;
    const std::optional<std::string> uid = entry.cached->item.uid;
    try {
        // At most two rounds: a file found changed in round 0 is read and edited again, in round 1
        // it ends in an error.
        for (int attempt = 0;; ++attempt) {
            const std::optional<FileRead> read = readRegularFile(file, vdir::maximumItemSize);
            if (!read) {
                throw RemindersStoreError::notFound();
            }
            const ParsedItem current = vdir::parseItem(read->text, zone());
            // The file may have been replaced since indexing; a different UID means another task
            // now lives under this name. Two missing UIDs compare equal, so tasks without one can
            // be edited.
            if (!current.isReminder || current.uid != uid) {
                throw RemindersStoreError::notFound();
            }
            const std::string text = vdir::editItem(read->text, edit, options_.now());
            const auto unchanged = [&] { return currentKey(file) == read->key; };
            std::string identifier = entry.identifier;
            fs::path written = file;
            std::string writtenText = text;
            if (target == &source) {
                changing(file);
                AtomicFileWriter writer(file, {read->mode, std::nullopt});
                writer.write(text);
                // Checked after the new text is written and right before the commit, which keeps
                // the gap in which another program's change could be lost short.
                if (!unchanged()) {
                    if (attempt == 0) {
                        continue;
                    }
                    throw changedMeanwhile();
                }
                writer.commit();
            } else {
                const vdir::SplitItem split = vdir::splitItem(text);
                std::string name = entry.fileName;
                std::error_code error;
                // symlink_status doesn't follow links, so a dangling link also counts as a taken
                // name. The task then moves under a random name and the existing entry stays.
                if (fs::exists(fs::symlink_status(target->path / name, error))) {
                    name = UUID::random().lowercaseString() + ".ics";
                }
                if (!unchanged()) {
                    if (attempt == 0) {
                        continue;
                    }
                    throw changedMeanwhile();
                }
                written = target->path / name;
                writtenText = split.task;
                changing(written);
                // The target is written before the source is touched: a stop in between leaves the
                // task twice rather than nowhere.
                AtomicFileWriter::writeFile(written, split.task, {read->mode, std::nullopt});
                try {
                    changing(file);
                    // Whatever else the file held stays behind in the source list; with nothing
                    // left, the file goes.
                    if (split.rest) {
                        AtomicFileWriter::writeFile(file, *split.rest, {read->mode, std::nullopt});
                    } else if (::unlink(file.c_str()) != 0) {
                        throw std::system_error(errno, std::generic_category(), "unlink");
                    }
                } catch (...) {
                    // The reminder stays where it was, once.
                    ::unlink(written.c_str());
                    throw;
                }
                // This kind of identifier contains list and file name, so a move changes it:
                // "file:Home/b.ics" becomes "file:Work/b.ics". One taken from a UID is kept.
                if (identifier.starts_with("file:")) {
                    identifier = "file:" + target->identifier + "/" + name;
                }
            }
            const Cached cached{currentKey(written).value_or(FileKey{}),
                                vdir::parseItem(writtenText, zone())};
            return recordOf(cached, identifier, target->identifier);
        }
    } catch (const RemindersStoreError& error) {
        // A task that wasn't found passes through as it is, with the cache kept; failed saves go
        // through the clean-up.
        if (error.kind() == RemindersStoreError::Kind::saveFailed) {
            saveFailedAfter(error);
        }
        throw;
    } catch (const std::exception& error) {
        saveFailedAfter(error);
    }
}

// Takes the task out of its file and deletes the file when nothing else is in it. Like an edit, it
// gets a second round if the file changed meanwhile.
void VdirRemindersStore::remove(const std::string& reminderIdentifier) {
    requireAccess();
    Index found = index(std::nullopt);
    const auto entry = std::find_if(
        found.items.begin(), found.items.end(),
        [&](const Index::Entry& item) { return item.identifier == reminderIdentifier; });
    if (entry == found.items.end()) {
        throw RemindersStoreError::notFound();
    }
    const ListFolder& list = found.lists[entry->list];
    if (!list.writable) {
        throw listLocked();
    }
    const fs::path file = list.path / entry->fileName;
    try {
        for (int attempt = 0;; ++attempt) {
            const std::optional<FileRead> read = readRegularFile(file, vdir::maximumItemSize);
            if (!read) {
                throw RemindersStoreError::notFound();
            }
            const vdir::SplitItem split = vdir::splitItem(read->text);
            // Runs in each round, so the hook can see the same file twice for one removal.
            changing(file);
            if (split.rest) {
                AtomicFileWriter writer(file, {read->mode, std::nullopt});
                writer.write(*split.rest);
                // A file that vanished has no key and differs too; the next round then fails to
                // read it and reports the task as not found.
                if (currentKey(file) != read->key) {
                    if (attempt == 0) {
                        continue;
                    }
                    throw changedMeanwhile();
                }
                writer.commit();
            } else {
                // There is no temporary file to prepare here, so the key is compared directly
                // before the unlink.
                if (currentKey(file) != read->key) {
                    if (attempt == 0) {
                        continue;
                    }
                    throw changedMeanwhile();
                }
                if (::unlink(file.c_str()) != 0) {
                    throw std::system_error(errno, std::generic_category(), "unlink");
                }
            }
            return;
        }
    } catch (const RemindersStoreError& error) {
        if (error.kind() == RemindersStoreError::Kind::saveFailed) {
            saveFailedAfter(error);
        }
        throw;
    } catch (const std::exception& error) {
        saveFailedAfter(error);
    }
}

}  // namespace orvell::reminders
