#pragma once

// What every Orvell program does first, before it opens a connection or a file:
//
//   int main(int argc, char** argv) {
//       orvell::prepareProcess();
//       ...
//   }
//
// The allocator keeps large blocks instead of giving them back to the system at once, so a
// program that passes large messages back and forth does not fault the same pages in again for
// each one.
//
// Programs stay dumpable on purpose: the peer check of every connection reads the other
// program's /proc entries (its program file and namespaces), which the system hides from
// processes of the same user once a program makes itself non-dumpable.

#include <cstddef>

namespace orvell {

struct ProcessStartupSettings {
    // Free memory at the top of the heap kept before it is returned to the system.
    std::size_t trimThreshold = std::size_t{64} * 1024 * 1024;
    // Blocks this large or larger get pages of their own, returned when freed. The allocator
    // takes at most 32 MiB here on a 64-bit system.
    std::size_t mmapThreshold = std::size_t{32} * 1024 * 1024;
};

// Applies the settings above; safe to call more than once.
void prepareProcess(const ProcessStartupSettings& settings = {});

}  // namespace orvell
