#pragma once

// Copying and removing through fds, never following a link: what the previous versions and a
// move to another disk need.

#include <string>

namespace orvell::files {

// Copies all of the regular file open as `from` (from its start, whatever its offset) to the
// empty file open as `to`: copy_file_range, or reads and writes where the file systems can't
// copy between themselves. Then gives `to` the mode and times of `from` and syncs it. Throws
// std::system_error.
void copyFile(int from, int to);

// Removes the entry `name` of the folder open as `folder`, a folder with everything inside it;
// a link is removed itself, never what it points to. Answers whether it is gone.
bool removeTree(int folder, const std::string& name);

// A hidden name for a temporary file beside `name`: "." + name + "." + 12 random hex digits.
std::string temporaryName(const std::string& name);

}  // namespace orvell::files
