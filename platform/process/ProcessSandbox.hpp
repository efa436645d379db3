#pragma once

// ProcessSandbox: what a helper program that reads untrusted bytes (a document, a picture) does
// to itself before it reads the first one. Afterwards it keeps only its three standard
// descriptors, runs under a CPU budget, grows no file, and the kernel refuses it every call that
// changes the file system (opening for writing or creating, truncating, deleting, renaming,
// linking, changing modes, owners, times or extended attributes), starts a process or a program,
// makes a socket, or reaches into another process. Everything else (reading what it holds,
// memory, threads where allowed) works as before, so the libraries it hosts need no changes.
// Once entered it cannot be left: the rules pass to every thread and survive execve, which is
// refused anyway. A sandboxed program ends with _exit: the leak check of a sanitizer build would
// start a tracing process at exit, which the sandbox refuses.

#include <cstddef>
#include <optional>

namespace orvell {

struct ProcessSandboxSettings {
    // Seconds of CPU time: SIGXCPU ends the process then, SIGKILL a second later. None: no cap.
    std::optional<unsigned> cpuSeconds;
    // Bytes of address space. None: no cap (sanitizer builds reserve terabytes up front).
    std::optional<std::size_t> addressSpace;
    // Whether the process may start threads (a picture library's workers). Without, it may start
    // no task at all: the process limit is set to 0 as well.
    bool threads = false;
};

class ProcessSandbox {
public:
    // Sets every limit and rule above on the calling process; false when one could not be set,
    // and the caller must then end without reading anything.
    static bool enter(const ProcessSandboxSettings& settings);
};

}  // namespace orvell
