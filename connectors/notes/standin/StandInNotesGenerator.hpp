#pragma once

// A deterministic Notes store for tests and benchmarks: `count` notes spread over ten folders of
// two accounts ("Notes" and four more folders of the fresh store's account, five of a new
// "iCloud"), titles and lines drawn from a small vocabulary with accented words among them, one
// note in fifty locked, modification times within about 70 days before `base`.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "connectors/notes/standin/StandInNotesApp.hpp"

namespace orvell::notes {

// The folders made, in the order made.
std::vector<std::string> generateStandInNotes(StandInNotesApp& app, std::size_t count,
                                              std::chrono::system_clock::time_point base);

}  // namespace orvell::notes
