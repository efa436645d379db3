#pragma once

// StandInNotesApp: the Notes app as far as the Notes connector scripts it, kept in one SQLite
// file. It compiles only the Notes script library (any other source does not compile) and keeps
// it compiled once that worked; it answers the library's handlers (names in lower case):
// "ovfolders", "ovnotes", "ovplaintexts", "ovnote", "ovplaintext", "ovbody", "ovattachments",
// "ovcreate", "ovsetbody", "ovmove", "ovdelete" (and "ovcollect", internal, an empty list).
//
// Accounts hold nested folders (each may be shared); folders hold notes with an HTML body, the
// plain text and name made from it when it is written, creation and modification times from the
// app's clock, locked and shared flags and attachment names. Deleting a note moves it to its
// account's "Recently Deleted" folder (made when first needed); deleting it there removes it. Ids
// look like the real app's: "x-coredata://<store UUID>/ICNote/p<row>" (ICFolder, ICAccount).
// An unknown folder or note fails with -1728 ("ovnote" answers an empty list instead).
//
// Automation: DENIED fails every run with -1743, NOT_DETERMINED with -1744. The answer lives in
// the stand-in permissions store when one is given (asking records the store's set answer,
// GRANTED unless told otherwise), else in memory (GRANTED).
//
// Switches stand in for the real app's moods: the next runs fail with given error numbers (none:
// an error without a number; -1712 is a time-out); the bulk plain-text read fails with a number
// (the handler then reads note by note, or raises -1743 and -1744 again); one note's text fails;
// the next load or compile fails; runs wait at a hold until it is released. Arguments reach SQL
// only as bound parameters. Every run is recorded. Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/permissions/StandInPermissions.hpp"
#include "platform/scripting/ScriptHost.hpp"

namespace orvell::notes {

struct StandInNotesRun {
    std::string handler;
    std::vector<std::string> arguments;

    bool operator==(const StandInNotesRun&) const = default;
};

// A note to put into the store.
struct StandInNote {
    std::string html;
    std::optional<std::chrono::system_clock::time_point> createdAt;   // none: the clock's now
    std::optional<std::chrono::system_clock::time_point> modifiedAt;  // none: createdAt
    bool locked = false;
    bool shared = false;
    std::vector<std::string> attachments;
};

class StandInNotesApp final : public ScriptHost {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // An event the app could not carry out (a body over the size limit, a handler it lacks).
    static constexpr std::int64_t eventFailedError = -10000;
    static constexpr std::int64_t timedOutError = -1712;
    static constexpr std::string_view recentlyDeletedName = "Recently Deleted";

    // Opens the store, making a fresh one (account "On this computer" with folder "Notes") when
    // the file is missing; std::runtime_error when it cannot be opened.
    explicit StandInNotesApp(std::filesystem::path file,
                             std::shared_ptr<StandInPermissions> permissions = nullptr,
                             Clock clock = {});
    ~StandInNotesApp() override;
    StandInNotesApp(const StandInNotesApp&) = delete;
    StandInNotesApp& operator=(const StandInNotesApp&) = delete;

    // <XDG data>/Orvell Stand-ins/notes.sqlite.
    static std::filesystem::path defaultLocation();

    const std::filesystem::path& file() const { return file_; }

    ScriptRun run(std::string_view source, std::string_view handler,
                  const std::vector<std::string>& arguments) override;
    PermissionStatus automationStatus(std::string_view bundleIdentifier, bool ask) override;

    // ---- the person's side: filling the store (answers the Notes ids) ----
    std::string addAccount(const std::string& name);
    std::string addFolder(const std::string& accountId, const std::string& name,
                          const std::optional<std::string>& parentFolderId = std::nullopt,
                          bool shared = false);
    std::string addNote(const std::string& folderId, const StandInNote& note);
    // Many notes in one transaction.
    std::vector<std::string> addNotes(const std::string& folderId,
                                      const std::vector<StandInNote>& notes);
    // The ids of the account's folders named so, in row order.
    std::vector<std::string> foldersNamed(const std::string& name) const;
    std::vector<std::string> accountIds() const;

    // What the store holds of a note, none when it holds no such note.
    struct StoredNote {
        std::string id;
        std::string folderId;
        std::string name;
        std::string html;
        std::string plainText;
        std::int64_t createdAtMilliseconds = 0;
        std::int64_t modifiedAtMilliseconds = 0;
        bool locked = false;
        bool shared = false;
        std::vector<std::string> attachments;
    };
    std::optional<StoredNote> storedNote(const std::string& noteId) const;
    std::string folderName(const std::string& folderId) const;

    // ---- switches ----
    void setAutomation(PermissionStatus status);
    void failNextRuns(std::vector<std::optional<std::int64_t>> errorNumbers);
    // The next run of that handler (lower case) fails with the number.
    void failNextRunOf(const std::string& handler, std::optional<std::int64_t> errorNumber);
    // The bulk plain-text read fails with this number (none: it works).
    void setBulkPlaintextFailure(std::optional<std::int64_t> errorNumber);
    // Reading this note's plain text fails (none: every note reads).
    void setFailingPlaintext(std::optional<std::string> noteId);
    void failNextLoad();
    void failNextCompile();
    // Runs from now on wait before they do anything until release().
    void hold();
    void release();
    // How many runs are waiting at the hold.
    std::size_t heldRuns() const;

    std::vector<StandInNotesRun> runs() const;
    void clearRuns();

private:
    struct Store;
    ScriptRun answer(std::string_view handler, const std::vector<std::string>& arguments);

    const std::filesystem::path file_;
    const std::shared_ptr<StandInPermissions> permissions_;
    const Clock clock_;
    std::unique_ptr<Store> store_;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    PermissionStatus automation_ = PermissionStatus::granted;  // without a permissions store
    std::vector<std::optional<std::int64_t>> failures_;
    std::map<std::string, std::optional<std::int64_t>> handlerFailures_;
    std::optional<std::int64_t> bulkPlaintextFailure_;
    std::optional<std::string> failingPlaintext_;
    bool failNextLoad_ = false;
    bool failNextCompile_ = false;
    bool holding_ = false;
    std::size_t held_ = 0;
    std::set<std::string, std::less<>> compiled_;
    std::vector<StandInNotesRun> runs_;
};

}  // namespace orvell::notes
