// The Notes reading tools end to end through NotesConnector::handle over the stand-in Notes app
// on a generated store of 5,000 notes (made afresh in a temporary folder), beside a floor in the
// same run: the stand-in's own SQL for the same folders through the sqlite3 C API into plain
// structs, then the same matching, snippets, sorting and cut. Rules: every folder, nothing
// hidden, no window.
//
// Cases: search_notes (limit 10) for a frequent word, for an accented word written plain and for
// a word that matches nothing; list_notes (limit 20).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "connectors/notes/AppleEventNotesScripting.hpp"
#include "connectors/notes/NotesConnector.hpp"
#include "connectors/notes/NotesTextMatch.hpp"
#include "connectors/notes/standin/StandInNotesGenerator.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/process/ProcessStartup.hpp"

namespace orvell::notes {
namespace {

// A fixed moment given both to the generator and to the connector as its clock, so the age of the
// notes is the same on every run.
const std::chrono::system_clock::time_point kBase{std::chrono::milliseconds(1'700'000'000'000)};

// The generated store with the connector on top of it, shared by all benchmarks here. The floor
// opens the same notes.sqlite file by itself.
struct Setup {
    std::filesystem::path folder;
    std::shared_ptr<StandInNotesApp> app;
    std::shared_ptr<NotesConnector> connector;

    Setup() {
        char pattern[] = "/tmp/orvell-notes-bench-XXXXXX";
        // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name
        // afterwards.
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("no temporary folder");
        }
        folder = pattern;
        app = std::make_shared<StandInNotesApp>(folder / "notes.sqlite");
        generateStandInNotes(*app, 5000, kBase);
        connector = std::make_shared<NotesConnector>(
            std::make_shared<AppleEventNotesScripting>(app),
            std::make_shared<NotesStateStore>(std::nullopt),
            [] { return PermissionStatus::granted; }, [] { return kBase; });
        ConnectorPoliciesFrame<JSONValue> frame{ConnectorID::notes, {}};
        // The id must match the agent in throughHandle. The rules name no folder because the mode
        // ALL already covers them, and both hide flags are off, so the floor needs no filter of
        // its own for them.
        frame.agents.push_back(AgentPolicy<JSONValue>{
            "bench", "bench", AccessLevel::read,
            readJson(R"({"folders":{"mode":"ALL","folderIds":[]},"hideShared":false,)"
                     R"("hideLocked":false})")});
        connector->setPolicies(frame);
    }
    ~Setup() {
        app.reset();
        // With an error_code a failed removal is ignored instead of thrown from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Setup& setup() {
    static Setup shared;
    return shared;
}

// Times one tool call through handle(). The setup and the frame are made before the loop, so
// generating the notes and parsing the arguments are not counted. The arguments must be the text
// of a JSON object.
void throughHandle(benchmark::State& state, const std::string& tool, const std::string& arguments) {
    Setup& s = setup();
    CallFrame frame;
    frame.id = "bench";
    frame.connector = ConnectorID::notes;
    frame.tool = tool;
    frame.arguments = readJson(arguments).objectValue().value();
    frame.agent = CallAgent{"bench", "bench"};
    for (auto _ : state) {
        ResultFrame result = s.connector->handle(frame);
        if (!result.outcome.ifSuccess()) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break.
            state.SkipWithError("the call failed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}

// ---- the floor ----

struct PlainNote {
    // Joins a note from notes() with its text from texts().
    std::int64_t row = 0;
    std::string name;
    std::int64_t created = 0;
    std::int64_t modified = 0;
    bool locked = false;
    bool shared = false;
    // Stays empty for a note that matched by its name alone.
    std::optional<std::string> snippet;
};

// A connection of its own to the generated file. Calling setup() in the constructor makes sure the
// file exists, and creating a Floor before the loop keeps the opening out of the timing.
struct Floor {
    sqlite3* db = nullptr;
    Floor() {
        sqlite3_open_v2((setup().folder / "notes.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr);
    }
    ~Floor() { sqlite3_close(db); }

    // Runs one statement and hands every row to the callback. A negative parameter means that the
    // SQL has no placeholder, which is how folders() calls it. The statement is prepared again on
    // each call, so that cost is part of the floor.
    template <class Row>
    void each(const char* sql, std::int64_t parameter, Row&& row) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        if (parameter >= 0) {
            sqlite3_bind_int64(statement, 1, parameter);
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            row(statement);
        }
        sqlite3_finalize(statement);
    }
    static std::string text(sqlite3_stmt* statement, int column) {
        // The length comes from column_bytes, so text with a zero byte inside is kept whole.
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }

    std::vector<std::int64_t> folders() {
        std::vector<std::int64_t> rows;
        each("SELECT row FROM folder WHERE name != 'Recently Deleted' ORDER BY row", -1,
             [&](sqlite3_stmt* s) { rows.push_back(sqlite3_column_int64(s, 0)); });
        return rows;
    }

    std::vector<PlainNote> notes(std::int64_t folder) {
        std::vector<PlainNote> notes;
        // Sorted within this one folder only; sortedCut brings the folders together.
        each(
            "SELECT row, name, created, modified, locked, shared FROM note WHERE folder = ?"
            " ORDER BY modified DESC, row DESC",
            folder, [&](sqlite3_stmt* s) {
                notes.push_back(PlainNote{sqlite3_column_int64(s, 0), text(s, 1),
                                          sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3),
                                          sqlite3_column_int(s, 4) != 0,
                                          sqlite3_column_int(s, 5) != 0, std::nullopt});
            });
        return notes;
    }

    std::map<std::int64_t, std::string> texts(std::int64_t folder) {
        std::map<std::int64_t, std::string> texts;
        each(
            "SELECT row, plaintext, locked FROM note WHERE folder = ? ORDER BY modified DESC, "
            "row DESC",
            folder, [&](sqlite3_stmt* s) {
                // A locked note gets no entry, so searchFloor can find it by its name but never by
                // its text.
                if (sqlite3_column_int(s, 2) == 0) {
                    texts[sqlite3_column_int64(s, 0)] = text(s, 1);
                }
            });
        return texts;
    }
};

// Merges the folders by date, newest first, and then cuts. The sort is stable, so notes with equal
// dates keep the order in which they were collected.
std::vector<PlainNote> sortedCut(std::vector<PlainNote> notes, std::size_t limit) {
    std::stable_sort(notes.begin(), notes.end(), [](const PlainNote& a, const PlainNote& b) {
        return a.modified > b.modified;
    });
    // The smaller of the two sizes is used because resize would otherwise add blank notes: 3 notes
    // with a limit of 20 stay 3.
    notes.resize(std::min(notes.size(), limit));
    return notes;
}

void BM_ListNotesFloor(benchmark::State& state) {
    Floor floor;
    for (auto _ : state) {
        std::vector<PlainNote> all;
        // Every note of every folder is read before the cut, since the newest 20 may lie in any
        // folder.
        for (std::int64_t folder : floor.folders()) {
            for (PlainNote& note : floor.notes(folder)) {
                all.push_back(std::move(note));
            }
        }
        benchmark::DoNotOptimize(sortedCut(std::move(all), 20));
    }
}

void searchFloor(benchmark::State& state, const std::string& query) {
    Floor floor;
    // The query is folded once here, while texts and names are folded in the loop. Both sides go
    // through the same folding, which is what lets a plain query find an accented word.
    const std::string folded = foldedForMatching(query);
    for (auto _ : state) {
        std::vector<PlainNote> found;
        for (std::int64_t folder : floor.folders()) {
            std::vector<PlainNote> notes = floor.notes(folder);
            const std::map<std::int64_t, std::string> texts = floor.texts(folder);
            for (PlainNote& note : notes) {
                const auto text = texts.find(note.row);
                // Folding the whole text and searching it comes first; the mapping back to
                // positions is built only for notes that pass. The positions are needed because
                // the snippet is cut from the original text and not from the folded one.
                if (text != texts.end() &&
                    foldedForMatching(text->second).find(folded) != std::string::npos) {
                    if (auto range = FoldedCharacters(text->second).find(folded)) {
                        note.snippet =
                            NotesConnector::snippet(text->second, range->start, range->end);
                        found.push_back(std::move(note));
                        // Skips the name test. The note has just been moved from, and one that
                        // matches in both text and name must be listed once.
                        continue;
                    }
                }
                // Reached when the text is missing, doesn't match or gives no range.
                if (foldedForMatching(note.name).find(folded) != std::string::npos) {
                    found.push_back(std::move(note));
                }
            }
        }
        // The cut comes after all matching, so snippets are made for every hit in the text and not
        // only for the ten that remain. The 10 must equal the limit in the search calls below.
        benchmark::DoNotOptimize(sortedCut(std::move(found), 10));
    }
}

void BM_SearchFrequentThroughHandle(benchmark::State& state) {
    throughHandle(state, "search_notes", R"({"query":"meeting","limit":10})");
}
void BM_SearchFrequentFloor(benchmark::State& state) {
    searchFloor(state, "meeting");
}
void BM_SearchAccentedThroughHandle(benchmark::State& state) {
    throughHandle(state, "search_notes", R"({"query":"resume","limit":10})");
}
void BM_SearchAccentedFloor(benchmark::State& state) {
    searchFloor(state, "resume");
}
void BM_SearchNothingThroughHandle(benchmark::State& state) {
    throughHandle(state, "search_notes", R"({"query":"zzyzx","limit":10})");
}
void BM_SearchNothingFloor(benchmark::State& state) {
    searchFloor(state, "zzyzx");
}
void BM_ListNotesThroughHandle(benchmark::State& state) {
    // The limit of 20 is the one BM_ListNotesFloor passes to sortedCut; change both together, or
    // the two sides no longer return the same number of notes.
    throughHandle(state, "list_notes", R"({"limit":20})");
}

BENCHMARK(BM_SearchFrequentThroughHandle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchFrequentFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAccentedThroughHandle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAccentedFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNothingThroughHandle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNothingFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListNotesThroughHandle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListNotesFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvell::notes

int main(int argc, char** argv) {
    // As every program of ours starts.
    orvell::prepareProcess();
    // Each pair sets a call through the connector against its floor. The names are those of the
    // registered functions, so a renamed benchmark has to be renamed here too.
    return orvell::bench::runWithRatios(
        argc, argv,
        {{"BM_SearchFrequentThroughHandle", "BM_SearchFrequentFloor"},
         {"BM_SearchAccentedThroughHandle", "BM_SearchAccentedFloor"},
         {"BM_SearchNothingThroughHandle", "BM_SearchNothingFloor"},
         {"BM_ListNotesThroughHandle", "BM_ListNotesFloor"}});
}
