/*
 * Probes the machine one aspect at a time and turns each outcome into a titled pass or fail with
 * an optional detail. The checks share no state and each opens what it needs, so a failed one does
 * not keep the next from running. The database is tried at different depths: a bare count, a path
 * fetched through the full checked read, and the layout alone. The two permission checks do no
 * asking themselves; they translate a status that the runner gets for them.
 */
#include "connectors/messages/MessagesDiagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include "connectors/messages/SQLiteError.hpp"
#include "connectors/messages/SQLiteReadOnlyConnection.hpp"

namespace orvell::messages {

namespace {

DiagnosticCheck check(const char* id, const char* title, bool passed,
                      std::optional<std::string> detail = std::nullopt) {
    return DiagnosticCheck{id, title, passed, std::move(detail)};
}

// The separator goes before each name once there is text, so {"a", "b"} gives "a, b" and an empty
// list gives an empty text.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) {
            text += ", ";
        }
        text += name;
    }
    return text;
}

// Up to `size` bytes from the descriptor; none when a read fails.
std::optional<std::string> readUpTo(int descriptor, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t have = 0;
    // One read may give fewer bytes than asked, so it repeats until the size is reached or the
    // file ends. With size 16 and a 3-byte file, the first read gives 3, the second 0, and the
    // result is cut to 3 bytes.
    while (have < size) {
        const ssize_t count = ::read(descriptor, bytes.data() + have, size - have);
        // A signal that interrupts the read is no failure: nothing was taken, so the same read is
        // tried again. This test must come before the general one for negative counts.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        have += static_cast<std::size_t>(count);
    }
    // Cuts off the zero bytes that were never filled, so callers can tell a short or empty file by
    // the size.
    bytes.resize(have);
    return bytes;
}

// Each title is named once because its check returns from several places and must show the same
// title every time.
constexpr const char* kSystemTitle = "macOS version";
constexpr const char* kFullDiskAccessTitle = "Full Disk Access: open chat.db and count messages";
constexpr const char* kWalTitle = "Read the chat.db-wal header";
constexpr const char* kAttachmentTitle = "Read one attachment's first bytes";
constexpr const char* kSchemaTitle =
    "Schema: the message table has the columns the connector needs";
constexpr const char* kAutomationTitle = "Automation of Messages";
constexpr const char* kContactsTitle = "Contacts";

}  // namespace

DiagnosticCheck MessagesDiagnostics::systemCheck(const SystemVersion& system) {
    if (system.name != "macOS") {
        // Nothing here depends on that system's version: name the one running.
        return check("macos", kSystemTitle, true, system.name);
    }
    // The version is "major.minor.patch"; only the major number decides.
    long major = 0;
    // Parsing stops at the first character that is no digit: "14.6.1" gives 14 and does not pass,
    // "15.0" gives 15 and does. A text without a leading number leaves 0, which does not pass
    // either.
    std::from_chars(system.version.data(), system.version.data() + system.version.size(), major);
    return check("macos", kSystemTitle, major > 14, "macOS " + system.version);
}

DiagnosticCheck MessagesDiagnostics::fullDiskAccessCheck(const MessagesDatabase& database) {
    try {
        // Opens its own connection instead of using database.read(), whose column check would make
        // an unexpected layout look like an access problem. The count makes SQLite really read
        // from the file; its value is not used.
        SQLiteReadOnlyConnection connection(database.url());
        connection.readTransaction([&] {
            connection.forEachRow("SELECT COUNT(*) FROM message", {}, [](const SQLiteRow&) {});
        });
        return check("full-disk-access", kFullDiskAccessTitle, true);
    } catch (const SQLiteError& error) {
        // Only a refused open is put down to Full Disk Access. Another SQLite error, such as a
        // missing file, keeps its own text, so that the person is not sent to the wrong setting.
        if (error.kind() == SQLiteError::Kind::cannotOpen && error.isPermissionDenied()) {
            return check("full-disk-access", kFullDiskAccessTitle, false,
                         "macOS refused: Full Disk Access isn't on for Orvell Messages.");
        }
        return check("full-disk-access", kFullDiskAccessTitle, false, error.what());
    } catch (const std::exception& error) {
        return check("full-disk-access", kFullDiskAccessTitle, false, error.what());
    }
}

DiagnosticCheck MessagesDiagnostics::writeAheadLogCheck(const MessagesDatabase& database) {
    const auto path = database.walURL();
    // Not blocking: a FIFO put in the log's place must not hang the check.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // The check fails either way here; the path is looked up again only to choose which text
    // explains it.
    if (descriptor < 0) {
        std::error_code error;
        const bool exists = std::filesystem::symlink_status(path, error).type() !=
                            std::filesystem::file_type::not_found;
        return check(
            "wal", kWalTitle, false,
            exists && !error ? "macOS refused to open it." : "There is no chat.db-wal file.");
    }
    // The descriptor is closed as soon as the four bytes are in hand, so neither return below has
    // to do it.
    const auto header = readUpTo(descriptor, 4);
    ::close(descriptor);
    // The two accepted openings differ only in their last byte. Neither contains a zero byte, so
    // the length taken from each literal is the full four.
    static constexpr std::array<std::string_view, 2> magics{"\x37\x7F\x06\x82", "\x37\x7F\x06\x83"};
    if (header && header->size() == 4 && (*header == magics[0] || *header == magics[1])) {
        return check("wal", kWalTitle, true);
    }
    return check("wal", kWalTitle, false, "The header isn't a write-ahead log's.");
}

DiagnosticCheck MessagesDiagnostics::attachmentCheck(const MessagesDatabase& database) {
    std::optional<std::string> stored;
    try {
        // This read includes the required-column check, so a layout that fails schemaCheck ends in
        // the catch below as well.
        stored = database.read([](MessagesReader& reader) { return reader.anyAttachmentPath(); });
    } catch (...) {
        return check("attachment", kAttachmentTitle, false,
                     "chat.db can't be read, so no attachment to try.");
    }
    // The database was readable but named no file: there is nothing to test, and that counts as
    // not passed.
    if (!stored) {
        return check("attachment", kAttachmentTitle, false, "No downloaded attachment to try.");
    }
    // Only a regular file inside the Attachments folder counts (see AttachmentFiles).
    const auto file = database.attachmentFiles().open(*stored);
    if (!file) {
        return check("attachment", kAttachmentTitle, false,
                     "macOS refused to open the attachment.");
    }
    const auto bytes = readUpTo(file->descriptor(), 16);
    // A failed read and a file of no bytes are treated alike; a single byte is enough to pass.
    if (!bytes || bytes->empty()) {
        return check("attachment", kAttachmentTitle, false, "The attachment read back empty.");
    }
    return check("attachment", kAttachmentTitle, true);
}

DiagnosticCheck MessagesDiagnostics::schemaCheck(const MessagesDatabase& database) {
    try {
        // Uses schema() because read() throws when required columns are missing, and this check
        // must get the layout back to name them.
        const MessagesSchema schema = database.schema();
        const auto missing = schema.missingRequiredColumns();
        if (!missing.empty()) {
            return check("schema", kSchemaTitle, false, "Missing: " + joined(missing) + ".");
        }
        // Missing optional columns do not fail the check; they are only listed in the detail.
        const auto optional = schema.missingOptionalMessageColumns();
        if (!optional.empty()) {
            return check("schema", kSchemaTitle, true, "Works without: " + joined(optional) + ".");
        }
        return check("schema", kSchemaTitle, true);
    } catch (...) {
        return check("schema", kSchemaTitle, false, "chat.db can't be read.");
    }
}

DiagnosticCheck MessagesDiagnostics::automationCheck(PermissionStatus status) {
    switch (status) {
        case PermissionStatus::granted:
            return check("automation", kAutomationTitle, true, "Allowed.");
        case PermissionStatus::denied:
            return check("automation", kAutomationTitle, false,
                         "Turned off in System Settings \u203a Privacy & Security \u203a "
                         "Automation.");
        case PermissionStatus::notDetermined:
            return check("automation", kAutomationTitle, false,
                         "Not asked yet: macOS asks the first time Orvell sends.");
        case PermissionStatus::unknown:
            // Leaves the switch for the return below it, which also catches a value outside the
            // named cases.
            break;
    }
    return check("automation", kAutomationTitle, false,
                 "Messages isn't running, so macOS can't say.");
}

DiagnosticCheck MessagesDiagnostics::contactsCheck(PermissionStatus status) {
    switch (status) {
        case PermissionStatus::granted:
            return check("contacts", kContactsTitle, true, "Allowed: names come from Contacts.");
        case PermissionStatus::denied:
            return check("contacts", kContactsTitle, false,
                         "Turned off: phone numbers and emails are shown instead of names.");
        case PermissionStatus::notDetermined:
            return check("contacts", kContactsTitle, false, "Not asked yet.");
        case PermissionStatus::unknown:
            break;
    }
    return check("contacts", kContactsTitle, false, "Unknown.");
}

std::vector<DiagnosticCheck> MessagesDiagnostics::run(const MessagesDatabase& database,
                                                      const PermissionProbe& permissions,
                                                      const SystemVersion& system) {
    // A braced list is evaluated from left to right, so the checks run in the order written, and
    // the permissions are asked for after the database checks have ended.
    return {
        systemCheck(system),
        fullDiskAccessCheck(database),
        writeAheadLogCheck(database),
        attachmentCheck(database),
        schemaCheck(database),
        automationCheck(permissions.automation(false)),
        contactsCheck(permissions.contacts()),
    };
}

}  // namespace orvell::messages
