#pragma once

// NotesDiagnostics: the self-test of the Notes connector: the system, whether Notes is installed,
// its automation permission, listing its folders and listing the notes of the first folder. The
// last two run only while the ones before allow them; every problem is a check that did not pass.
// Blocks its caller while Notes answers; holds no state.

#include <vector>

#include "connectors/notes/NotesPermissionProbe.hpp"
#include "connectors/notes/NotesScripting.hpp"
#include "kit/protocol/xpc/DiagnosticCheck.hpp"
#include "platform/system/SystemVersion.hpp"

namespace orvell::notes {

struct NotesDiagnostics {
    // `host` answers the automation permission; `scripting` lists folders and notes.
    static std::vector<DiagnosticCheck> run(NotesScripting& scripting, ScriptHost& host,
                                            const SystemVersion& system, NotesWorkspace& workspace);
};

}  // namespace orvell::notes
