/*
 * Plays the Messages app for the sending script: it takes the script's source, handler and
 * arguments and answers with a result, while the message shows up as rows in a SQLite database. A
 * run is recorded, checked against permission and queued failures, turned into a target and handed
 * to send, which writes at once or from a timer on the loop. The mutex guards the settings, the
 * recorded runs, the timers and the written guids; it is not held during database work. Each check
 * and each write opens its own connection.
 */
#include "connectors/messages/standin/StandInMessagesApp.hpp"

#include <set>
#include <stdexcept>
#include <utility>

#include "connectors/messages/AppleDate.hpp"
#include "connectors/messages/AppleEventMessageSender.hpp"
#include "connectors/messages/standin/StandInAttributedBody.hpp"
#include "connectors/messages/standin/StandInDatabaseWriter.hpp"
#include "platform/crypto/UUID.hpp"

namespace orvell::messages {

namespace {

const std::string kAutomationKey = StandInPermissions::key(
    PermissionKind::automation, AppleEventMessageSender::messagesBundleIdentifier);

// Column 1 of each table_info row is the column's name. A table that does not exist answers no
// rows, so the set is empty.
std::set<std::string> columnsOf(StandInDatabaseWriter& db, const std::string& table) {
    std::set<std::string> columns;
    // The table name is one of ours, never outside input.
    for (const auto& row : db.query("PRAGMA table_info(" + table + ")")) {
        if (row.size() > 1) {
            if (const auto* name = std::get_if<std::string>(&row[1])) {
                columns.insert(*name);
            }
        }
    }
    return columns;
}

// Inserts the values whose columns the table has (another version of the app may lack some).
std::int64_t insertRow(StandInDatabaseWriter& db, const std::string& table,
                       const std::vector<std::pair<std::string, StandInValue>>& values) {
    // The columns are read again for each insert, so the table's current shape counts. If no name
    // matches, the statement has empty lists and SQLite rejects it with an exception.
    const std::set<std::string> columns = columnsOf(db, table);
    std::string names;
    std::string marks;
    std::vector<StandInValue> kept;
    for (const auto& [name, value] : values) {
        if (!columns.contains(name)) {
            continue;
        }
        // Names, marks and kept values grow together, so the nth mark belongs to the nth name:
        // guid and text give "guid, text" and "?, ?".
        names += (names.empty() ? "" : ", ") + name;
        marks += marks.empty() ? "?" : ", ?";
        kept.push_back(value);
    }
    return db.run("INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")", kept);
}

// Looks at the first column of the first row; a NULL or text there counts as no integer, just like
// no row.
std::optional<std::int64_t> firstInteger(const std::vector<std::vector<StandInValue>>& rows) {
    if (rows.empty() || rows.front().empty()) {
        return std::nullopt;
    }
    if (const auto* number = std::get_if<std::int64_t>(&rows.front().front())) {
        return *number;
    }
    return std::nullopt;
}

std::optional<std::int64_t> chatNamed(StandInDatabaseWriter& db, const std::string& guid) {
    return firstInteger(db.query("SELECT ROWID FROM chat WHERE guid = ?", {guid}));
}

}  // namespace

// Where one send goes: an existing chat by guid, or a person by handle over a service.
struct StandInMessagesApp::Target {
    // When this is set, handle and service stay empty and are not read.
    std::optional<std::string> chatGUID;
    std::string handle;
    std::string service;
};

// A message with the settings as they were at the time of the send. Changing a setting later does
// not alter a message that is still waiting for its timer.
struct StandInMessagesApp::Pending {
    std::string text;
    Target target;
    bool delivered = false;
    bool writesTextColumn = true;
};

StandInMessagesApp::StandInMessagesApp(std::filesystem::path databaseFile, MainLoop& loop,
                                       std::shared_ptr<StandInPermissions> permissions)
    : databaseFile_(std::move(databaseFile)), loop_(loop), permissions_(std::move(permissions)) {}

StandInMessagesApp::~StandInMessagesApp() {
    std::vector<ScopedTimer> timers;
    {
        std::lock_guard lock(mutex_);
        // The timers are moved out under the lock and destroyed after it is released, since their
        // callback takes the same mutex in write. This happens before any member is destroyed,
        // which the callback needs.
        timers.swap(timers_);
    }
    // Destroying the timers cancels them.
}

ScriptRun StandInMessagesApp::run(std::string_view source, std::string_view handler,
                                  const std::vector<std::string>& arguments) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before any check, so refused and failed runs are listed too.
        runs_.push_back({std::string(handler), arguments});
    }
    // The source must equal the sender's script exactly; no other script is interpreted.
    if (source != AppleEventMessageSender::scriptSource()) {
        return ScriptRun::notCompiled();
    }
    // Only looks the status up and does not ask, so an undecided permission fails the run. An
    // unknown status goes on like a granted one.
    switch (automationStatus(AppleEventMessageSender::messagesBundleIdentifier, false)) {
        case PermissionStatus::denied:
            return ScriptRun::failed(notPermittedError);
        case PermissionStatus::notDetermined:
            return ScriptRun::failed(needsConsentError);
        case PermissionStatus::granted:
        case PermissionStatus::unknown:
            break;
    }
    {
        std::lock_guard lock(mutex_);
        // One queued failure is used up per run, oldest first, and only by runs that got past the
        // source and permission checks. The handler and its arguments have not been looked at yet,
        // so even a malformed call consumes one.
        if (!failures_.empty()) {
            const std::optional<std::int64_t> number = failures_.front();
            failures_.erase(failures_.begin());
            return ScriptRun::failed(number);
        }
    }
    Target target;
    // The arguments are the text and a chat guid here, or the text, a handle and a service in the
    // other form. A wrong count is answered like an unknown handler.
    if (handler == AppleEventMessageSender::sendHandler && arguments.size() == 2) {
        target.chatGUID = arguments[1];
    } else if (handler == AppleEventMessageSender::sendToHandler && arguments.size() == 3) {
        target.handle = arguments[1];
        // Any service other than exactly "SMS" is taken as iMessage.
        target.service = arguments[2] == "SMS" ? "SMS" : "iMessage";
        // An email address cannot be reached over SMS.
        if (target.service == "SMS" && target.handle.find('@') != std::string::npos) {
            return ScriptRun::failed(noSuchObjectError);
        }
    } else {
        return ScriptRun::failed(eventNotHandledError);
    }
    return send(arguments[0], target);
}

ScriptRun StandInMessagesApp::send(const std::string& text, const Target& target) {
    try {
        if (target.chatGUID) {
            StandInDatabaseWriter db(databaseFile_);
            // Checked before the settings are read, so an unknown chat fails even when messages
            // are set never to appear. The write looks the chat up again, because it can vanish
            // during the delay.
            if (!chatNamed(db, *target.chatGUID)) {
                return ScriptRun::failed(noSuchObjectError);
            }
        }
        Pending pending;
        MainLoop::Duration delay{};
        {
            std::lock_guard lock(mutex_);
            if (neverAppears_) {
                return ScriptRun::done();
            }
            // A stored text, when set, replaces the text that was sent.
            pending = Pending{storedText_.value_or(text), target, delivered_, writesTextColumn_};
            delay = appearDelay_;
        }
        // With no delay the rows exist before the caller gets its answer, and a failed write makes
        // the run fail. With a delay the run has already answered done.
        if (delay <= MainLoop::Duration::zero()) {
            write(pending);
            return ScriptRun::done();
        }
        // The callback owns a copy of the pending message and uses this object, whose destructor
        // cancels the timers still kept.
        TimerHandle timer = loop_.after(delay, [this, pending] {
            try {
                write(pending);
            } catch (const std::exception&) {
                // A message that could not be written never appears, as with the real app.
            }
        });
        std::lock_guard lock(mutex_);
        // Drops timers that have fired, so the list does not grow with each send.
        std::erase_if(timers_, [](const ScopedTimer& done) { return !done.isPending(); });
        timers_.emplace_back(std::move(timer));
        return ScriptRun::done();
    } catch (const std::exception&) {
        // Database errors become a failure without an error number.
        return ScriptRun::failed(std::nullopt);
    }
}

void StandInMessagesApp::write(const Pending& pending) {
    StandInDatabaseWriter db(databaseFile_);
    // Takes the write lock up front, so no other connection can write between the lookups and the
    // inserts. It stands outside the try because there is nothing to roll back if it fails.
    db.execute("BEGIN IMMEDIATE");
    try {
        std::int64_t chat = 0;
        std::int64_t handle = 0;
        if (pending.target.chatGUID) {
            const std::optional<std::int64_t> found = chatNamed(db, *pending.target.chatGUID);
            if (!found) {
                throw std::runtime_error("the chat is gone");
            }
            chat = *found;
            const auto participants =
                db.query("SELECT handle_id FROM chat_handle_join WHERE chat_id = ?", {chat});
            // Only a chat with exactly one participant names a handle; with none or several,
            // handle stays 0.
            if (participants.size() == 1) {
                handle = firstInteger(participants).value_or(0);
            }
        } else {
            const std::string& id = pending.target.handle;
            const std::string& service = pending.target.service;
            // A handle is identified by id and service together, so one number used over both
            // services has two rows.
            const std::optional<std::int64_t> known = firstInteger(
                db.query("SELECT ROWID FROM handle WHERE id = ? AND service = ?", {id, service}));
            handle =
                known ? *known
                      : insertRow(db, "handle",
                                  {{"id", id}, {"service", service}, {"uncanonicalized_id", id}});
            // Service SMS and id 12345 give "SMS;-;12345", the key by which a later send finds the
            // same chat again.
            const std::string guid = service + ";-;" + id;
            const std::optional<std::int64_t> existing = chatNamed(db, guid);
            if (existing) {
                chat = *existing;
            } else {
                chat = insertRow(db, "chat",
                                 {{"guid", guid},
                                  {"style", std::int64_t{45}},
                                  {"chat_identifier", id},
                                  {"service_name", service}});
                // Linked only when the chat is new; an existing chat keeps the participants it
                // has.
                insertRow(db, "chat_handle_join", {{"chat_id", chat}, {"handle_id", handle}});
            }
        }
        // Read from the chat because a target given by guid carries no service. A NULL there is
        // passed on as NULL.
        const auto serviceRows = db.query("SELECT service_name FROM chat WHERE ROWID = ?", {chat});
        StandInValue service;
        if (!serviceRows.empty() && !serviceRows.front().empty()) {
            service = serviceRows.front().front();
        }
        // One value serves the message, its delivery date and the join row, so all three agree.
        const std::int64_t date =
            AppleDate::databaseValueFromMilliseconds(AppleDate::millisecondsOf(loop_.wallNow()));
        const std::string guid = UUID::random().uppercaseString();
        // Without the text column the message's text is found only in attributedBody. The returned
        // ROWID links the message to its chat below.
        const std::int64_t message = insertRow(
            db, "message",
            {{"guid", guid},
             {"text", pending.writesTextColumn ? StandInValue(pending.text) : StandInValue()},
             {"attributedBody", StandInAttributedBody::body(pending.text)},
             {"handle_id", handle},
             {"service", service},
             {"date", date},
             {"date_delivered", pending.delivered ? StandInValue(date) : StandInValue()},
             {"is_from_me", std::int64_t{1}},
             {"is_delivered", std::int64_t{pending.delivered ? 1 : 0}},
             {"is_read", std::int64_t{1}}});
        insertRow(db, "chat_message_join",
                  {{"chat_id", chat}, {"message_id", message}, {"message_date", date}});
        db.execute("COMMIT");
        std::lock_guard lock(mutex_);
        // Added only after the commit, so each guid listed belongs to a message other connections
        // can already read.
        written_.push_back(guid);
    } catch (...) {
        // The rollback can fail itself, for instance when SQLite has already ended the
        // transaction. That error is swallowed so the first one reaches the caller.
        try {
            db.execute("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

PermissionStatus StandInMessagesApp::automationStatus(std::string_view bundleIdentifier, bool ask) {
    if (bundleIdentifier != AppleEventMessageSender::messagesBundleIdentifier) {
        return PermissionStatus::unknown;
    }
    // Without a permissions store the status is the plain field, and asking changes nothing.
    if (!permissions_) {
        std::lock_guard lock(mutex_);
        return automation_;
    }
    return ask ? permissions_->request(kAutomationKey) : permissions_->status(kAutomationKey);
}

PermissionStatus StandInMessagesApp::automation(bool ask) {
    return automationStatus(AppleEventMessageSender::messagesBundleIdentifier, ask);
}

void StandInMessagesApp::setAutomation(PermissionStatus status) {
    // Writes to the same place automationStatus reads from; the field is left alone when there is
    // a store.
    if (permissions_) {
        permissions_->set(kAutomationKey, status);
        return;
    }
    std::lock_guard lock(mutex_);
    automation_ = status;
}

void StandInMessagesApp::setAppearDelay(MainLoop::Duration delay) {
    std::lock_guard lock(mutex_);
    appearDelay_ = delay;
}

void StandInMessagesApp::setNeverAppears(bool never) {
    std::lock_guard lock(mutex_);
    // Later sends still answer done, but write nothing.
    neverAppears_ = never;
}

void StandInMessagesApp::failNextRuns(std::vector<std::optional<std::int64_t>> errorNumbers) {
    std::lock_guard lock(mutex_);
    // Added behind failures still waiting; an entry without a number fails a run without an error
    // number.
    failures_.insert(failures_.end(), errorNumbers.begin(), errorNumbers.end());
}

void StandInMessagesApp::setDelivered(bool delivered) {
    std::lock_guard lock(mutex_);
    delivered_ = delivered;
}

void StandInMessagesApp::setStoredText(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    // Passing no text goes back to storing what was sent.
    storedText_ = std::move(text);
}

void StandInMessagesApp::setWritesTextColumn(bool writes) {
    std::lock_guard lock(mutex_);
    writesTextColumn_ = writes;
}

std::vector<StandInMessagesRun> StandInMessagesApp::runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
}

std::vector<std::string> StandInMessagesApp::writtenGUIDs() const {
    // A delayed message is missing from the copy until its timer has fired and its write has
    // committed.
    std::lock_guard lock(mutex_);
    return written_;
}

}  // namespace orvell::messages
