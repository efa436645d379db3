#include "tests/support/NotesFixture.hpp"

#include "connectors/notes/standin/StandInNotesGenerator.hpp"

namespace orvell::testing {

using notes::StandInNote;
using std::chrono::hours;
using std::chrono::minutes;

NotesFixtureIds populateNotesFixture(notes::StandInNotesApp& app,
                                     std::chrono::system_clock::time_point base) {
    NotesFixtureIds ids;
    // front() on an empty list is undefined, so the app must already hold an account and a "Notes"
    // folder. The lookup by name comes before the second "Notes" is added below, while the name
    // still means the local folder.
    ids.localAccount = app.accountIds().front();
    ids.localNotes = app.foldersNamed("Notes").front();
    ids.cloudAccount = app.addAccount("iCloud");
    ids.work = app.addFolder(ids.cloudAccount, "Work");
    ids.projects = app.addFolder(ids.cloudAccount, "Projects", ids.work);
    // The missing parent puts the folder at the top of its account, and the last argument makes it
    // shared.
    ids.family = app.addFolder(ids.cloudAccount, "Family", std::nullopt, true);
    ids.cloudNotes = app.addFolder(ids.cloudAccount, "Notes");
    ids.recentlyDeleted = app.addFolder(ids.cloudAccount, "Recently Deleted");
    ids.oldStuff = app.addFolder(ids.cloudAccount, "Old Stuff", ids.recentlyDeleted);

    // Hours before `base`: at(0) is `base` itself and at(48) is two days earlier.
    const auto at = [&](int hoursBack) { return base - hours(hoursBack); };
    // The second time is the modification time. It runs 0, 1, 2, 3, 4, 150 and 160 hours back in
    // the order the notes are added, so no two notes tie when sorted by it.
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
    // Of the two flags the first locks the note and the second, set for the trip below, shares it.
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
    // Added straight to the folder instead of being deleted through the app, so it keeps the times
    // given here.
    ids.scrapped =
        app.addNote(ids.recentlyDeleted,
                    StandInNote{"<div>Scrapped</div>", at(200), at(150), false, false, {}});
    ids.archived = app.addNote(
        ids.oldStuff, StandInNote{"<div>Archived</div>", at(200), at(160), false, false, {}});
    return ids;
}

std::vector<std::string> generateNotes(notes::StandInNotesApp& app, std::size_t count,
                                       std::chrono::system_clock::time_point base) {
    return notes::generateStandInNotes(app, count, base);
}

}  // namespace orvell::testing
