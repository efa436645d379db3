#pragma once

// Notes stores for tests, written through the stand-in Notes app.
//
// populateNotesFixture: beside the fresh store's "On this computer" / "Notes", an account
// "iCloud" with "Work" (holding "Projects"), a shared "Family", a second folder named "Notes",
// and "Recently Deleted" (holding "Old Stuff"); notes: plain, accented, locked, shared, with
// attachments, and one already in "Recently Deleted". Times are fixed from `base`.
//
// generateNotes: a deterministic store of `count` notes spread over ten folders of two
// accounts, words drawn from a small vocabulary with accented ones among them.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "connectors/notes/standin/StandInNotesApp.hpp"

namespace orvell::testing {

struct NotesFixtureIds {
    std::string localAccount;
    std::string cloudAccount;
    std::string localNotes;  // "Notes" of "On this computer"
    std::string work;
    std::string projects;    // inside "Work"
    std::string family;      // shared
    std::string cloudNotes;  // a second "Notes"
    std::string recentlyDeleted;
    std::string oldStuff;  // inside "Recently Deleted"

    std::string groceries;  // localNotes, three lines
    std::string cafe;       // work, accented title and text
    std::string diary;      // work, locked
    std::string trip;       // family, shared note
    std::string plans;      // projects, two attachments
    std::string scrapped;   // recentlyDeleted
    std::string archived;   // oldStuff
};

// `base`: the latest modification time of the fixture's notes.
NotesFixtureIds populateNotesFixture(notes::StandInNotesApp& app,
                                     std::chrono::system_clock::time_point base);

// The folders made, in the order made.
std::vector<std::string> generateNotes(notes::StandInNotesApp& app, std::size_t count,
                                       std::chrono::system_clock::time_point base);

}  // namespace orvell::testing
