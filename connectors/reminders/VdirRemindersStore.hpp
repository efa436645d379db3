#pragma once

// VdirRemindersStore: reminders kept as iCalendar tasks in a folder tree, one item per .ics file,
// as calendar sync tools lay them out. A sub-folder of the root that holds .ics items or a
// "displayname" file is a list of the account "Reminders"; any other sub-folder is an account
// whose sub-folders are lists. A list's identifier is its path below the root and its title the
// "displayname" text, else the folder name; folders whose items are all events are no lists.
//
// A reminder is the first VTODO without RECURRENCE-ID of an item; its identifier is the UID,
// else (no UID, or one an earlier item holds) "file:" + list + "/" + file name. Edits change only
// the lines they must, in a temporary file beside the item that replaces it; an item changed by
// someone else meanwhile is read and edited once more.
//
// Item files are outside input: only regular files of at most 1 MiB are read (links are not
// followed), and parsed items are cached by the file's identity and times. A file whose times
// name a zone that is not used is logged once.
//
// Access stands in for the person's answer: NOT_DETERMINED until asked (StandInPermissions),
// then GRANTED while the root can be read, else DENIED.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "connectors/reminders/RemindersStore.hpp"
#include "platform/permissions/StandInPermissions.hpp"
#include "platform/time/TimeZone.hpp"

namespace orvell::reminders {

struct VdirRemindersStoreOptions {
    std::filesystem::path root;
    // Due and start times are given in this zone's wall time.
    TimeZone zone = TimeZone::utc();
    std::filesystem::path permissionsFile = StandInPermissions::standardLocation();
    // How long a read of the reminders may take.
    std::chrono::milliseconds readLimit{15000};
    std::function<std::chrono::steady_clock::time_point()> steadyNow = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
    // Runs before each file is written or removed; a throw stands for a failing disk.
    std::function<void(const std::filesystem::path&)> beforeChange;
};

class VdirRemindersStore final : public RemindersStore {
public:
    explicit VdirRemindersStore(VdirRemindersStoreOptions options);
    ~VdirRemindersStore() override;

    const std::filesystem::path& root() const { return options_.root; }
    const TimeZone& zone() const { return options_.zone; }

    PermissionStatus authorization() override;
    PermissionStatus requestAccess() override;
    std::vector<ReminderListRecord> lists() override;
    std::vector<ReminderRecord> reminders(const std::vector<std::string>& listIdentifiers) override;
    ReminderRecord create(const ReminderEdit& edit, const std::string& listIdentifier) override;
    ReminderRecord update(const std::string& reminderIdentifier, const ReminderEdit& edit) override;
    void remove(const std::string& reminderIdentifier) override;

    // Runs `work` with the reading of item files limited: once `budget` has passed since it began
    // and it has read a file not read before, reading the next such file fails as a read with no
    // answer in time. Answers whether that happened. What was read stays cached, so doing the
    // same work again goes on where it stopped. Reads on other threads are not limited.
    bool withReadBudget(std::chrono::milliseconds budget, const std::function<void()>& work);

    // Forgets every parsed item.
    void dropCache();
    // Reads of the reminders started so far.
    std::uint64_t fetches() const;

    struct Index;
    struct ListFolder;
    struct FileKey {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified = 0;  // nanoseconds
        std::int64_t changed = 0;
        bool operator==(const FileKey&) const = default;
    };

private:
    struct Cached;

    void requireAccess();
    std::vector<ListFolder> listFolders();
    bool holdsTasksOrNothing(const std::filesystem::path& folder);
    Index index(std::optional<std::chrono::steady_clock::time_point> deadline);
    std::shared_ptr<const Cached> item(const std::filesystem::path& file);
    ReminderRecord recordOf(const Cached& cached, const std::string& identifier,
                            const std::string& listIdentifier) const;
    void changing(const std::filesystem::path& file);
    [[noreturn]] void saveFailedAfter(const std::exception& error);
    ReminderRecord edited(Index& index, std::size_t position, const ReminderEdit& edit);

    VdirRemindersStoreOptions options_;
    StandInPermissions permissions_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Cached>> cache_;
    std::set<std::string> zonesLogged_;
    std::uint64_t fetches_ = 0;
};

}  // namespace orvell::reminders
