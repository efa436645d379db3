#pragma once

// NotesScripting: what the Notes connector asks of the Notes app, one synchronous operation per
// question. Every operation may fail with a ConnectorError; none returns a partial answer.
// Identifiers here are the Notes app's own, never the opaque ones apps see.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvell::notes {

struct NotesFolderRecord {
    std::string id;
    std::string name;
    std::string accountName;
    // None for a folder directly under its account.
    std::optional<std::string> parentId;
    bool shared = false;

    bool operator==(const NotesFolderRecord&) const = default;
};

struct NoteRecord {
    using Time = std::chrono::system_clock::time_point;

    std::string id;
    std::string folderId;
    std::string name;
    Time createdAt{};
    Time modifiedAt{};
    bool passwordProtected = false;
    bool shared = false;

    bool operator==(const NoteRecord&) const = default;
};

class NotesScripting {
public:
    virtual ~NotesScripting() = default;

    // Every folder of every account, each before the folders inside it; "Recently Deleted" left
    // out (the folders inside it are not).
    virtual std::vector<NotesFolderRecord> folders() = 0;
    virtual std::vector<NoteRecord> notes(const std::string& inFolder) = 0;
    // Note id -> plain text; locked notes left out.
    virtual std::map<std::string, std::string> plaintexts(const std::string& inFolder) = 0;
    // None when Notes does not know the note.
    virtual std::optional<NoteRecord> note(const std::string& id) = 0;
    virtual std::string plaintext(const std::string& ofNote) = 0;
    // The note's HTML body.
    virtual std::string body(const std::string& ofNote) = 0;
    virtual std::vector<std::string> attachmentNames(const std::string& ofNote) = 0;
    // The new note's id.
    virtual std::string createNote(const std::string& inFolder, const std::string& html) = 0;
    virtual void setBody(const std::string& ofNote, const std::string& html) = 0;
    virtual void moveNote(const std::string& note, const std::string& toFolder) = 0;
    virtual void deleteNote(const std::string& note) = 0;
};

}  // namespace orvell::notes
