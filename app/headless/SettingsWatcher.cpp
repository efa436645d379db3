/*
 * Carries edits of the two settings files into the running connectors. A file event marks which
 * file changed and restarts a short timer; when that fires, settle() rereads what was marked.
 * Defaults go into the slots' observables and then to a hook, while permissions are merely checked
 * for being readable before their hook is told. Shared folders take a path of their own: start, a
 * defaults reload and the Files agent's manifest each lead to shareFolders, and shared_ keeps a
 * folder from being requested twice.
 */
#include "app/headless/SettingsWatcher.hpp"

#include <system_error>
#include <utility>

#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/files/StoreFolder.hpp"
#include "platform/files/UserDefaults.hpp"

namespace orvell::app {

namespace {

// Read, write and search for the owner alone.
constexpr mode_t kSettingsFolderMode = 0700;

}  // namespace

// Nothing is watched until start() is called. tasks_ is the last member and so is destroyed first,
// before the shared_ and hooks_ that its coroutines use.
SettingsWatcher::SettingsWatcher(MainLoop& loop, FileEventSource& events, UserDefaults& defaults,
                                 SettingsFiles files,
                                 std::vector<std::shared_ptr<ConnectorSlot>> slots,
                                 std::filesystem::path home, Logger log, Hooks hooks)
    : loop_(loop),
      events_(events),
      defaults_(defaults),
      files_(std::move(files)),
      slots_(std::move(slots)),
      home_(std::move(home)),
      log_(std::move(log)),
      hooks_(std::move(hooks)),
      tasks_(loop) {}

void SettingsWatcher::start() {
    const std::filesystem::path folder = files_.defaults.parent_path();
    try {
        (void)StoreFolder::open(folder, kSettingsFolderMode, StoreFolder::IfMissing::create);
    } catch (const std::system_error& error) {
        log_.error("The settings folder can't be made: %{public}s", error.what());
    }
    // The folder is watched and not the two files, because an editor may replace a file by
    // renaming a new one over it, and because a file may not exist yet.
    watch_ = events_.watch(folder, loop_, [this](const FileEvent& event) { changed(event); });
    if (!watch_) {
        log_.error("Changes of %{public}s are not watched; they take effect at the next start",
                   folder.string());
    }
    for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
        if (slot->id() == ConnectorID::files) {
            observations_.push_back(slot->manifest.observe(
                [this](const std::optional<ConnectorManifest>&) { shareFolders(); }));
        }
    }
    // The observer above reports changes of the manifest; this call covers one that is already
    // there.
    shareFolders();
}

// Events at 0 ms and 150 ms lead to one reading at 350 ms. Both files share the timer, so an edit
// of one also puts off the reading of the other.
void SettingsWatcher::changed(const FileEvent& event) {
    if (event.entry == files_.defaults.filename().string()) {
        defaultsChanged_ = true;
    } else if (event.entry == files_.permissions.filename().string()) {
        permissionsChanged_ = true;
    } else {
        return;
    }
    // An editor may write a file in several steps: it is read once it has been quiet a while.
    quiet_ = loop_.after(kQuiet, [this] { settle(); });
}

void SettingsWatcher::settle() {
    // The flag is cleared as it is read, so an event that comes later marks the file afresh.
    if (std::exchange(defaultsChanged_, false)) {
        reloadDefaults();
    }
    if (std::exchange(permissionsChanged_, false)) {
        checkPermissions();
    }
}

void SettingsWatcher::reloadDefaults() {
    if (!defaults_.reloadKeepingLastGood()) {
        log_.error("%{public}s doesn't read; the settings read before it stay",
                   files_.defaults.string());
        return;
    }
    bool changed = false;
    for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
        // set() stands left of the || so that it runs for each slot. With `changed` first, the
        // short circuit would skip the remaining updates after the first difference. A key that is
        // missing counts as false, so deleting it turns the connector off.
        changed =
            slot->wantedObservable().set(defaults_.boolean(slot->wantedKey()).value_or(false)) ||
            changed;
        changed =
            slot->setUpObservable().set(defaults_.boolean(slot->setUpKey()).value_or(false)) ||
            changed;
        slot->markSetUpIfComplete();
    }
    if (changed && hooks_.choicesChanged) {
        hooks_.choicesChanged();
    }
    // Outside the condition above, since the folder list can change while the connector choices
    // stay the same.
    shareFolders();
}

void SettingsWatcher::checkPermissions() {
    const std::filesystem::path& file = files_.permissions;
    StoreFileRead read;
    try {
        // A missing folder is not created here; the failure counts as an unreadable file.
        read =
            StoreFolder::open(file.parent_path(), kSettingsFolderMode, StoreFolder::IfMissing::fail)
                .read(file.filename().string());
    } catch (const std::system_error&) {
        read.status = StoreFileStatus::unreadable;
    }
    bool readable = read.status != StoreFileStatus::unreadable;
    if (read.status == StoreFileStatus::read) {
        try {
            // Valid JSON of another kind, such as [], is refused too. A status other than read or
            // unreadable skips this parse and still reaches the hook.
            readable = readJson(read.contents).isObject();
        } catch (const JsonReadError&) {
            readable = false;
        }
    }
    if (!readable) {
        log_.error("%{public}s doesn't read; the answers read before it stay", file.string());
        return;
    }
    if (hooks_.permissionsChanged) {
        hooks_.permissionsChanged();
    }
}

// With home /home/me, "~/Documents" gives /home/me/Documents and "/srv/../data" gives /data, while
// "Documents" and a bare "~" are dropped. The normalising works on the text alone and follows no
// symbolic links.
std::vector<std::filesystem::path> SettingsWatcher::foldersToShare(
    const UserDefaults& defaults, const std::filesystem::path& home) {
    std::vector<std::filesystem::path> folders;
    const std::optional<JSONValue> listed = defaults.value(kSharedFoldersKey);
    const JSONArray* entries = listed ? listed->ifArray() : nullptr;
    if (entries == nullptr) {
        return folders;
    }
    for (const JSONValue& entry : *entries) {
        const std::string* text = entry.ifString();
        if (text == nullptr) {
            continue;
        }
        std::filesystem::path folder = *text;
        if (text->starts_with("~/")) {
            folder = home / text->substr(2);
        }
        if (folder.is_absolute()) {
            folders.push_back(folder.lexically_normal());
        }
    }
    return folders;
}

void SettingsWatcher::shareFolders() {
    std::shared_ptr<ConnectorSlot> files;
    for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
        if (slot->id() == ConnectorID::files && slot->manifest.get()) {
            files = slot;
        }
    }
    if (!files) {
        return;  // once its agent answers
    }
    for (const std::filesystem::path& folder : foldersToShare(defaults_, home_)) {
        // Entered before the request is sent, so another call while the reply is pending doesn't
        // ask again. Folders are only added here: taking one off the list doesn't unshare it.
        if (shared_.insert(folder).second) {
            tasks_.spawn(share(files, folder));
        }
    }
}

// The parameters are taken by value because the coroutine outlives the caller's loop variable.
Task<void> SettingsWatcher::share(std::shared_ptr<ConnectorSlot> files,
                                  std::filesystem::path folder) {
    SharedFolderRequest request;
    request.action = SharedFolderAction::add;
    request.path = folder.string();
    Task<std::optional<SharedFolderReply>> asked = files->client()->shareFolders(request);
    const std::optional<SharedFolderReply> reply = co_await std::move(asked);
    if (!reply) {
        shared_.erase(folder);  // asked again when the agent answers next
        co_return;
    }
    // The reply's list is taken over even when it carries an error. Such a folder stays in
    // shared_, so a refusal is told once and not repeated in this run.
    files->setup().folders.set(reply->folders);
    if (reply->error && hooks_.say) {
        hooks_.say("Files didn't share " + folder.string() + ": " + *reply->error);
    }
    Task<bool> refresh = files->setup().refresh();
    (void)co_await std::move(refresh);
}

}  // namespace orvell::app
