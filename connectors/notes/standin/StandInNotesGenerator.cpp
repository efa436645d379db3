/*
 * Makes the folders first, then draws all notes in memory from a fixed-seed generator, and only
 * then writes them, one batch per folder. Every draw advances one shared state, so adding,
 * removing or moving a draw changes the notes that follow, and with them whatever a caller expects
 * of the data.
 */
#include "connectors/notes/standin/StandInNotesGenerator.hpp"

#include <array>
#include <cstdint>

namespace orvell::notes {

using std::chrono::hours;
using std::chrono::minutes;

std::vector<std::string> generateStandInNotes(StandInNotesApp& app, std::size_t count,
                                              std::chrono::system_clock::time_point base) {
    static constexpr std::array<const char*, 24> kWords{
        "meeting",    "garden",           "invoice", "recipe",  "travel",  "budget",
        "caf\u00e9",  "r\u00e9sum\u00e9", "piano",   "library", "window",  "summer",
        "na\u00efve", "ticket",           "doctor",  "market",  "lesson",  "project",
        "family",     "birthday",         "paint",   "engine",  "harbour", "cr\u00e8me"};
    const std::string cloud = app.addAccount("iCloud");
    // front() needs a folder named "Notes" to exist already, as it does in a fresh store; with
    // none, the call would be undefined.
    std::vector<std::string> folders{app.foldersNamed("Notes").front()};
    for (int i = 1; i < 10; ++i) {
        const std::string account = i < 5 ? app.accountIds().front() : cloud;
        folders.push_back(app.addFolder(account, "Folder " + std::to_string(i)));
    }
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        // The recurrence relies on unsigned arithmetic wrapping at 64 bits. The shift keeps the
        // upper 31 bits, since the low bits of such a generator repeat with short periods.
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
        // The draw is at most 99,999 minutes, about 69.4 days. Creation is set an hour earlier, so
        // it never falls after modification.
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

}  // namespace orvell::notes
