// The stand-in of the Notes app's store, for a person trying Orvell on this computer:
//
//   OrvellNotesStandIn create [--sample]   the store (a new one with two notes in "Notes")
//
// The store is $XDG_DATA_HOME/Orvell Stand-ins/notes.sqlite, where the Notes agent reads it.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "connectors/notes/standin/StandInNotesApp.hpp"
#include "platform/process/CommandLine.hpp"

namespace {

using orvell::notes::StandInNote;
using orvell::notes::StandInNotesApp;

// Given to both runTool and refuseCommandLine. A new command form has to be added here and to the
// argument check in main.
const orvell::ProgramUsage kUsage{
    "OrvellNotesStandIn",
    {"create [--sample]"},
    "Makes the Notes store that the Notes agent reads on this computer:\n"
    "$XDG_DATA_HOME/Orvell Stand-ins/notes.sqlite, with the account \"On this computer\" and\n"
    "its folder \"Notes\" (--sample: and two notes in that folder). A store that is there\n"
    "already is left as it is.\n"};

// Makes the store once. When it exists the result is still 0, so a script can repeat the command,
// but `--sample` then adds no notes.
int create(bool sample) {
    const std::filesystem::path file = StandInNotesApp::defaultLocation();
    std::error_code error;
    // The check must come before the app object below is constructed, since that makes the store
    // when it is missing and the file would then be found every time.
    if (std::filesystem::exists(file, error)) {
        std::puts("The stand-in Notes store is there already.");
        return 0;
    }
    StandInNotesApp app(file);
    const std::vector<std::string> folders = app.foldersNamed("Notes");
    // The emptiness test guards front(), which is undefined on an empty vector. If no folder has
    // that name, the notes are left out and the store is still reported as made.
    if (sample && !folders.empty()) {
        using std::chrono::hours;
        const auto now = std::chrono::system_clock::now();
        // Both notes go into the first folder found. Their times are offsets from a single `now`,
        // the earlier one first: 30 and 2 hours back for the groceries, 72 and 26 for the trip.
        app.addNotes(
            folders.front(),
            {StandInNote{"<div>Groceries</div><div>Milk, eggs and bread</div><div>Coffee</div>",
                         now - hours(30),
                         now - hours(2),
                         false,
                         false,
                         {}},
             StandInNote{"<div>Trip to Lisbon</div><div>Train on Friday at 9</div>"
                         "<ul><li>Passport</li><li>Charger</li></ul>",
                         now - hours(72),
                         now - hours(26),
                         false,
                         false,
                         {}}});
    }
    std::printf("Made %s\n", file.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return orvell::runTool(kUsage, argc, argv, {}, true, [](const orvell::CommandLine& line) {
        const std::vector<std::string>& arguments = line.arguments;
        const bool sample = arguments.size() == 2 && arguments[1] == "--sample";
        // The order matters: the test for no arguments comes first, so arguments[0] is not read
        // from an empty list. "create" and "create --sample" pass; "create --all" has two
        // arguments with `sample` false and is refused, and three arguments fail the last test.
        if (arguments.empty() || arguments[0] != "create" || (arguments.size() == 2 && !sample) ||
            arguments.size() > 2) {
            return orvell::refuseCommandLine(kUsage);
        }
        return create(sample);
    });
}
