#include "tests/support/NotesFixture.hpp"

#include <array>
#include <cstdint>

namespace orvell::testing {

using notes::StandInNote;
using std::chrono::hours;
using std::chrono::minutes;

NotesFixtureIds populateNotesFixture(notes::StandInNotesApp& app,
                                     std::chrono::system_clock::time_point base) {
    NotesFixtureIds ids;
    ids.localAccount = app.accountIds().front();
    ids.localNotes = app.foldersNamed("Notes").front();
    ids.cloudAccount = app.addAccount("iCloud");
    ids.work = app.addFolder(ids.cloudAccount, "Work");
    ids.projects = app.addFolder(ids.cloudAccount, "Projects", ids.work);
    ids.family = app.addFolder(ids.cloudAccount, "Family", std::nullopt, true);
    ids.cloudNotes = app.addFolder(ids.cloudAccount, "Notes");
    ids.recentlyDeleted = app.addFolder(ids.cloudAccount, "Recently Deleted");
    ids.oldStuff = app.addFolder(ids.cloudAccount, "Old Stuff", ids.recentlyDeleted);

    const auto at = [&](int hoursBack) { return base - hours(hoursBack); };
    ids.groceries = app.addNote(
        ids.localNotes,
        StandInNote{"<div>Groceries</div><div>Milk &amp; eggs</div><div>Bread<br>Butter</div>",
                    at(48),
                    at(0),
                    false,
                    false,
                    {}});
    ids.cafe = app.addNote(ids.work, StandInNote{"<h1>Caf\u00e9 cr\u00e8me</h1><p>Cr\u00e8me "
                                                 "br\u00fbl\u00e9e at the na\u00efve "
                                                 "caf\u00e9</p>",
                                                 at(72),
                                                 at(1),
                                                 false,
                                                 false,
                                                 {}});
    ids.diary = app.addNote(
        ids.work, StandInNote{"<div>Diary</div><div>Secret</div>", at(72), at(2), true, false, {}});
    ids.trip = app.addNote(ids.family, StandInNote{"<div>Trip</div><ul><li>Tent</li><li>Map</li>"
                                                   "</ul>",
                                                   at(96),
                                                   at(3),
                                                   false,
                                                   true,
                                                   {}});
    ids.plans =
        app.addNote(ids.projects, StandInNote{"<div>Plans</div><div>Drawings attached</div>",
                                              at(100),
                                              at(4),
                                              false,
                                              false,
                                              {"floor.pdf", "sketch.png"}});
    ids.scrapped =
        app.addNote(ids.recentlyDeleted,
                    StandInNote{"<div>Scrapped</div>", at(200), at(150), false, false, {}});
    ids.archived = app.addNote(
        ids.oldStuff, StandInNote{"<div>Archived</div>", at(200), at(160), false, false, {}});
    return ids;
}

std::vector<std::string> generateNotes(notes::StandInNotesApp& app, std::size_t count,
                                       std::chrono::system_clock::time_point base) {
    static constexpr std::array<const char*, 24> kWords{
        "meeting",    "garden",           "invoice", "recipe",  "travel",  "budget",
        "caf\u00e9",  "r\u00e9sum\u00e9", "piano",   "library", "window",  "summer",
        "na\u00efve", "ticket",           "doctor",  "market",  "lesson",  "project",
        "family",     "birthday",         "paint",   "engine",  "harbour", "crème"};
    const std::string cloud = app.addAccount("iCloud");
    std::vector<std::string> folders{app.foldersNamed("Notes").front()};
    for (int i = 1; i < 10; ++i) {
        const std::string account = i < 5 ? app.accountIds().front() : cloud;
        folders.push_back(app.addFolder(account, "Folder " + std::to_string(i)));
    }
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::size_t>(state >> 33);
    };
    std::vector<std::vector<StandInNote>> perFolder(folders.size());
    for (std::size_t i = 0; i < count; ++i) {
        std::string title = std::string(kWords[next() % kWords.size()]) + " " +
                            kWords[next() % kWords.size()] + " " + std::to_string(i);
        std::string html = "<div>" + title + "</div>";
        const std::size_t lines = 2 + next() % 6;
        for (std::size_t line = 0; line < lines; ++line) {
            html += "<div>";
            const std::size_t words = 4 + next() % 10;
            for (std::size_t w = 0; w < words; ++w) {
                html += std::string(w ? " " : "") + kWords[next() % kWords.size()];
            }
            html += "</div>";
        }
        const auto modified = base - minutes(static_cast<std::int64_t>(next() % 100'000));
        perFolder[next() % folders.size()].push_back(
            StandInNote{html, modified - hours(1), modified, next() % 50 == 0, false, {}});
    }
    for (std::size_t f = 0; f < folders.size(); ++f) {
        if (!perFolder[f].empty()) {
            app.addNotes(folders[f], perFolder[f]);
        }
    }
    return folders;
}

}  // namespace orvell::testing
