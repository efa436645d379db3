#pragma once

// AppleEventNotesScripting: NotesScripting by running one handler of the Notes script library
// (scriptSource()) per operation through a ScriptHost. Identifiers and bodies travel as text
// arguments, in order, never inside the script. Answers are read leniently where a row or an entry
// can be skipped and strictly where a wrong shape would mix up notes (see the .cpp).
//
// Calls block until the Notes app has answered. They come from the Notes agent's serial queue,
// which already runs one call at a time, so nothing here hops to another thread; the host keeps
// the compiled library between calls.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/notes/NotesScripting.hpp"
#include "platform/scripting/ScriptHost.hpp"

namespace orvell::notes {

class AppleEventNotesScripting final : public NotesScripting {
public:
    static constexpr std::string_view notesBundleIdentifier = "com.apple.Notes";
    static const std::set<std::string>& recentlyDeletedFolderNames();

    static constexpr std::string_view permissionText =
        "Orvell Notes isn't allowed to control Notes (System Settings \u203a Privacy & Security "
        "\u203a Automation).";

    // The library, lines joined by one line feed.
    static std::string_view scriptSource();

    explicit AppleEventNotesScripting(std::shared_ptr<ScriptHost> host);

    const std::shared_ptr<ScriptHost>& host() const { return host_; }

    std::vector<NotesFolderRecord> folders() override;
    std::vector<NoteRecord> notes(const std::string& inFolder) override;
    std::map<std::string, std::string> plaintexts(const std::string& inFolder) override;
    std::optional<NoteRecord> note(const std::string& id) override;
    std::string plaintext(const std::string& ofNote) override;
    std::string body(const std::string& ofNote) override;
    std::vector<std::string> attachmentNames(const std::string& ofNote) override;
    std::string createNote(const std::string& inFolder, const std::string& html) override;
    void setBody(const std::string& ofNote, const std::string& html) override;
    void moveNote(const std::string& note, const std::string& toFolder) override;
    void deleteNote(const std::string& note) override;

    // Reading a handler's answer, one reader per operation; public for the fuzz target and tests.
    static std::vector<NotesFolderRecord> readFolders(const ScriptValue& answer);
    static std::vector<NoteRecord> readNotes(const ScriptValue& answer,
                                             const std::string& folderId);
    static std::map<std::string, std::string> readPlaintexts(const ScriptValue& answer);
    static std::optional<NoteRecord> readNote(const ScriptValue& answer);
    static std::string readText(const ScriptValue& answer);
    static std::vector<std::string> readTexts(const ScriptValue& answer);
    static std::string readCreatedId(const ScriptValue& answer);

private:
    // Runs the handler (name as the library declares it; sent in lower case).
    ScriptValue call(std::string_view handler, const std::vector<std::string>& arguments);

    std::shared_ptr<ScriptHost> host_;
};

}  // namespace orvell::notes
