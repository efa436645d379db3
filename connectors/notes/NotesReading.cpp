// The reading tools: list_note_folders (with the rules editor's choices), list_notes,
// search_notes and read_note.

#include <algorithm>
#include <utility>

#include "connectors/notes/NotesConnector.hpp"
#include "connectors/notes/NotesTextMatch.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/schemas/CharacterCount.hpp"

namespace orvell::notes {

namespace {

constexpr const char* kMayNotReadMessage = "This app may not read Notes.";
constexpr std::int64_t kListDefaultLimit = 20;
constexpr std::int64_t kSearchDefaultLimit = 10;
// A passage has at most 200 characters of text, up to 50 of them before the match; ellipses come
// on top.
constexpr std::size_t kSnippetCharacters = 200;
constexpr std::size_t kSnippetContext = 50;

// A missing limit gives the fallback, and one above the maximum is quietly lowered to it. Refusing
// values below 1 keeps a negative limit from turning into a huge size_t in sortedResult.
std::int64_t effectiveLimit(std::optional<std::int64_t> limit, std::int64_t fallback,
                            std::int64_t maximum) {
    if (!limit) {
        return fallback;
    }
    if (*limit < 1) {
        throw ConnectorError::invalidArgument("limit must be at least 1.");
    }
    return std::min(*limit, maximum);
}

// A note that passed the rules, before its summary is built.
struct Collected {
    NoteRecord note;
    // Points into the handler's folder list, as `folder` points into its index: both must stay
    // alive and unchanged until the summaries are built.
    const std::string* folderId;
    const NotesFolderRecord* folder;
    // Set by search only; it stays empty when a note matched by title and has no text entry.
    std::optional<std::string> snippet;
    // The sort key, in the same whole milliseconds that milliseconds() gives for results.
    std::int64_t modified;
};

// Newest first; notes of one millisecond keep the order they were collected in. Only the notes
// returned get a summary (and an id).
template <class Summarize>
NotesResult sortedResult(std::vector<Collected> collected, std::int64_t limit,
                         Summarize&& summarize) {
    std::stable_sort(
        collected.begin(), collected.end(),
        [](const Collected& a, const Collected& b) { return a.modified > b.modified; });
    NotesResult result;
    // Decided before the cut: with a limit of 20, 21 notes return 20 and set hasMore, while
    // exactly 20 leave it false.
    result.hasMore = collected.size() > static_cast<std::size_t>(limit);
    if (result.hasMore) {
        collected.resize(static_cast<std::size_t>(limit));
    }
    for (Collected& entry : collected) {
        result.notes.push_back(summarize(entry));
    }
    return result;
}

}  // namespace

// Cuts the passage from the flattened text. Because `start` and `end` count characters of the
// original text, they are used only to pick out the matched words, which are then folded and
// looked up again in the flattened text.
std::string NotesConnector::snippet(std::string_view text, std::size_t start, std::size_t end) {
    const FoldedCharacters original(text);
    const FoldedCharacters flat(flattenedLines(original.text()));
    const std::string matched = foldedForMatching(original.characters(start, end));
    const std::optional<FoldedCharacters::Range> found = flat.find(matched);
    if (!found) {
        return std::string(flat.characters(0, kSnippetCharacters));
    }
    // With 500 characters, a match at 120 gives 70 to 270 and an ellipsis on both sides; a match
    // at 30 gives 0 to 200 and only the trailing one. Comparing before subtracting keeps the
    // unsigned difference from wrapping.
    const std::size_t from = found->start > kSnippetContext ? found->start - kSnippetContext : 0;
    const std::size_t to = std::min(from + kSnippetCharacters, flat.count());
    std::string out = from > 0 ? "\u2026" : "";
    out += flat.characters(from, to);
    if (to < flat.count()) {
        out += "\u2026";
    }
    return out;
}

// Takes no policy, so folders that the rules hide from apps are listed too. A parent the index
// does not know is left out and the folder still appears.
NoteFolderChoicesResult NotesConnector::handleListAllNoteFolders() {
    const NotesFolderIndex index = loadFolderIndex();
    NoteFolderChoicesResult result;
    for (const std::string& folderId : index.order) {
        const auto it = index.folders.find(folderId);
        if (it == index.folders.end()) {
            continue;
        }
        const NotesFolderRecord& record = it->second;
        std::optional<std::string> parent;
        if (record.parentId) {
            if (const auto p = index.folderIds.find(*record.parentId); p != index.folderIds.end()) {
                parent = p->second;
            }
        }
        result.folders.push_back(
            NoteFolderChoice{folderId, record.name, record.accountName, parent, record.shared});
    }
    return result;
}

ListNoteFoldersResult NotesConnector::handleListNoteFolders(const NotesPolicy& policy) {
    if (!policy.canRead()) {
        throw ConnectorError::hiddenByRules(kMayNotReadMessage);
    }
    const NotesFolderIndex index = loadFolderIndex();
    const std::vector<std::string> visible = visibleFolderIds(policy, index);
    ListNoteFoldersResult result;
    for (const std::string& folderId : visible) {
        const NotesFolderRecord& record = index.folders.at(folderId);
        std::optional<std::string> parent;
        if (record.parentId) {
            const auto p = index.folderIds.find(*record.parentId);
            // The parent must itself be visible: otherwise its id would reveal a hidden folder to
            // the app. The child is still listed, just without a parent.
            if (p != index.folderIds.end() &&
                std::find(visible.begin(), visible.end(), p->second) != visible.end()) {
                parent = p->second;
            }
        }
        result.folders.push_back(NoteFolderSummary{folderId, record.name, record.accountName,
                                                   parent, record.shared,
                                                   canChange(policy, folderId, record.shared)});
    }
    return result;
}

std::vector<std::string> NotesConnector::foldersToVisit(const NotesPolicy& policy,
                                                        const std::optional<std::string>& folderId,
                                                        const NotesFolderIndex& index) const {
    if (folderId) {
        // Called for its check alone; the record it returns is not needed here.
        requireVisibleFolder(*folderId, policy, index);
        return {*folderId};
    }
    return visibleFolderIds(policy, index);
}

// Checks access and the limit before asking Notes for anything, then collects the visible notes of
// all the folders visited. The limit is applied only at the end, since the newest notes may sit in
// the last folder.
NotesResult NotesConnector::handleListNotes(const NotesPolicy& policy,
                                            const ListNotesArguments& arguments) {
    if (!policy.canRead()) {
        throw ConnectorError::hiddenByRules(kMayNotReadMessage);
    }
    const std::int64_t limit =
        effectiveLimit(arguments.limit, kListDefaultLimit, ListNotesArguments::maximumLimit);
    const NotesFolderIndex index = loadFolderIndex();
    // Computed once, so that notes in every folder are measured against the same moment however
    // long Notes takes to answer.
    const std::optional<std::int64_t> windowStart =
        windowStartMilliseconds(policy, nowMilliseconds());
    const std::vector<std::string> folders = foldersToVisit(policy, arguments.folderId, index);
    std::vector<Collected> collected;
    for (const std::string& folderId : folders) {
        const NotesFolderRecord& folder = index.folders.at(folderId);
        for (NoteRecord& note : scripting_->notes(folder.id)) {
            if (isNoteVisible(note, policy, windowStart)) {
                // Read first, because the next statement moves the note away.
                const std::int64_t modified = milliseconds(note.modifiedAt);
                collected.push_back({std::move(note), &folderId, &folder, std::nullopt, modified});
            }
        }
    }
    return sortedResult(std::move(collected), limit, [&](Collected& entry) {
        return noteSummary(entry.note, *entry.folderId, *entry.folder, std::nullopt);
    });
}

// Looks for the folded query in a note's text first and in its title second. A text match brings
// the passage around it, a title match the start of the text, and a note with neither is skipped.
NotesResult NotesConnector::handleSearchNotes(const NotesPolicy& policy,
                                              const SearchNotesArguments& arguments) {
    if (!policy.canRead()) {
        throw ConnectorError::hiddenByRules(kMayNotReadMessage);
    }
    const std::string_view query = trimmedWhiteSpace(arguments.query);
    // An empty string is found in every text, so without this refusal a blank query would match
    // all visible notes.
    if (query.empty()) {
        throw ConnectorError::invalidArgument("query can't be empty.");
    }
    const std::int64_t limit =
        effectiveLimit(arguments.limit, kSearchDefaultLimit, SearchNotesArguments::maximumLimit);
    const std::string foldedQuery = foldedForMatching(query);
    const NotesFolderIndex index = loadFolderIndex();
    const std::optional<std::int64_t> windowStart =
        windowStartMilliseconds(policy, nowMilliseconds());
    const std::vector<std::string> folders = foldersToVisit(policy, arguments.folderId, index);
    std::vector<Collected> collected;
    for (const std::string& folderId : folders) {
        const NotesFolderRecord& folder = index.folders.at(folderId);
        std::vector<NoteRecord> notes = scripting_->notes(folder.id);
        // Filtering comes before the texts are fetched: a folder with no visible notes costs no
        // second call, and texts of hidden notes are never matched, though the call below asks for
        // the whole folder.
        std::erase_if(notes, [&](const NoteRecord& note) {
            return !isNoteVisible(note, policy, windowStart);
        });
        if (notes.empty()) {
            continue;
        }
        const std::map<std::string, std::string> texts = scripting_->plaintexts(folder.id);
        for (NoteRecord& note : notes) {
            // A note without an entry here can still match by its title.
            const auto text = texts.find(note.id);
            std::optional<FoldedCharacters::Range> inText;
            // A quick test on the whole text first; characters are cut only for a match.
            if (text != texts.end() &&
                foldedForMatching(text->second).find(foldedQuery) != std::string::npos) {
                // Should this find no range despite the quick test, `inText` stays empty and the
                // title decides.
                inText = FoldedCharacters(text->second).find(foldedQuery);
            }
            std::optional<std::string> passage;
            if (inText) {
                passage = snippet(text->second, inText->start, inText->end);
            } else if (foldedForMatching(note.name).find(foldedQuery) != std::string::npos) {
                if (text != texts.end()) {
                    // No match position exists in the text here, so the passage is its first 200
                    // characters once flattened, with no ellipsis.
                    passage = std::string(characterPrefix(
                        FoldedCharacters(flattenedLines(text->second)).text(), kSnippetCharacters));
                }
            } else {
                continue;
            }
            const std::int64_t modified = milliseconds(note.modifiedAt);
            collected.push_back(
                {std::move(note), &folderId, &folder, std::move(passage), modified});
        }
    }
    return sortedResult(std::move(collected), limit, [&](Collected& entry) {
        // The snippet can be moved out because sortedResult summarizes each kept entry just once.
        return noteSummary(entry.note, *entry.folderId, *entry.folder, std::move(entry.snippet));
    });
}

// The note has to get through requireVisibleNote before its text is requested. Title, folder and
// dates are filled in for a locked note as well.
ReadNoteResult NotesConnector::handleReadNote(const NotesPolicy& policy,
                                              const ReadNoteArguments& arguments) {
    const NotesFolderIndex index = loadFolderIndex();
    const VisibleNote found = requireVisibleNote(arguments.noteId, policy, index);
    NoteContent content;
    content.noteId = arguments.noteId;
    content.title = found.note.name;
    content.folderId = found.folderId;
    content.folderName = found.folder.name;
    content.account = found.folder.accountName;
    content.createdAtMilliseconds = milliseconds(found.note.createdAt);
    content.modifiedAtMilliseconds = milliseconds(found.note.modifiedAt);
    content.shared = found.note.shared;
    content.locked = found.note.passwordProtected;
    // For a locked note Notes is not asked for text or attachments, and those fields, `truncated`
    // and `canChange` keep their defaults.
    if (!content.locked) {
        const std::string text = scripting_->plaintext(found.note.id);
        const std::string_view kept =
            characterPrefix(text, static_cast<std::size_t>(NotesLimits::maximumReadCharacters));
        // `kept` is a prefix of `text`, so comparing byte lengths is enough to tell whether
        // characters were cut.
        content.truncated = kept.size() < text.size();
        content.text = std::string(kept);
        content.attachments = scripting_->attachmentNames(found.note.id);
        // Judged by the folder's sharing, not by the note's own shared flag reported above.
        content.canChange = canChange(policy, found.folderId, found.folder.shared);
    }
    return ReadNoteResult(std::move(content));
}

}  // namespace orvell::notes
