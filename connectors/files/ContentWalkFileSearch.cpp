/*
 * Searches by walking the shared folders and testing each entry's name first, then, when asked,
 * the words of small text files. The walk's callback carries the budget: entries, bytes and
 * results are checked before each entry, and returning false ends the walk. One buffer serves all
 * files: the reader fills it, then the matcher folds it in place or decodes it. An empty optional
 * is never returned, only the results found so far.
 */
#include "connectors/files/ContentWalkFileSearch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "connectors/files/FileContents.hpp"
#include "connectors/files/FilesScope.hpp"
#include "connectors/files/FolderWalk.hpp"
#include "connectors/files/TextFolding.hpp"

namespace orvell::files {

namespace {

// The code point that ends just before `end` in valid UTF-8.
UChar32 codePointBefore(std::string_view text, std::size_t end) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. For "é", bytes C3 A9, with
    // end 2, start goes to 1, then 0, and both bytes are decoded. With nothing before end the
    // negative sentinel comes back, which isWordCharacter doesn't count as part of a word.
    std::size_t start = end;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
    }
    if (start == 0) {
        return U_SENTINEL;
    }
    --start;
    int32_t i = static_cast<int32_t>(start);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(end), c);
    return c;
}

bool isWordCharacter(UChar32 c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    }
    // Combining marks count as part of a word, so a letter with a separate accent doesn't end it.
    return u_isalnum(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

// Reads the regular file `name` of `folder` into `bytes` when it holds at most `cap` bytes;
// false for anything else. Opened without following a link and without blocking on a FIFO.
bool readSmallFile(int folder, const std::string& name, std::int64_t cap, std::string& bytes,
                   std::int64_t& readBytes) {
    const int fd =
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat facts {};
    bool read = false;
    if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_size <= cap) {
        // One byte beyond the size tells a file that grew since fstat from one that did not; a
        // short read is the end of a regular file.
        const auto wanted = static_cast<std::size_t>(facts.st_size) + 1;
        if (bytes.size() < wanted) {
            bytes.resize(wanted);
        }
        std::size_t filled = 0;
        read = true;
        while (filled < wanted) {
            const std::size_t asked = wanted - filled;
            const ssize_t n = ::read(fd, bytes.data() + filled, asked);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                read = false;
            }
            if (n <= 0) {
                break;
            }
            filled += static_cast<std::size_t>(n);
            if (static_cast<std::size_t>(n) < asked) {
                break;
            }
        }
        // Counted even when the file is then refused, since the budget is for bytes read, not
        // bytes used.
        readBytes += static_cast<std::int64_t>(filled);
        // A file of exactly cap bytes that grew fills cap + 1 and is refused.
        read = read && static_cast<std::int64_t>(filled) <= cap;
        bytes.resize(filled);
    }
    ::close(fd);
    return read;
}

// Whether the text of `bytes` holds a word that begins with `foldedQuery`. Plain ASCII without
// NUL is folded where it lies; anything else is decoded first.
bool textHasWordStartingWith(std::string& bytes, std::string_view foldedQuery) {
    bool ascii = true;
    for (char& c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || byte == 0) {
            ascii = false;
            break;
        }
        if (byte >= 'A' && byte <= 'Z') {
            c = static_cast<char>(byte - 'A' + 'a');
        }
    }
    if (ascii) {
        return ContentWalkFileSearch::hasWordStartingWith(bytes, foldedQuery);
    }
    const std::optional<FileContents::DecodedText> text = FileContents::decodeText(bytes);
    // Text that can't be decoded counts as no match.
    return text &&
           ContentWalkFileSearch::hasWordStartingWith(foldedForMatching(text->text), foldedQuery);
}

}  // namespace

bool ContentWalkFileSearch::hasWordStartingWith(std::string_view foldedText,
                                                std::string_view foldedQuery) {
    if (foldedQuery.empty()) {
        return true;
    }
    for (std::size_t at = foldedText.find(foldedQuery); at != std::string_view::npos;
         at = foldedText.find(foldedQuery, at + 1)) {
        // For "ana" in "banana ana", the finds at 1 and 3 follow letters and only the one at 7,
        // after the space, counts. Advancing by one byte keeps overlapping finds.
        if (at == 0 || !isWordCharacter(codePointBefore(foldedText, at))) {
            return true;
        }
    }
    return false;
}

std::optional<std::vector<std::filesystem::path>> ContentWalkFileSearch::search(
    const std::string& query, const std::vector<std::filesystem::path>& folders, bool contents,
    std::int64_t limit) {
    const std::string foldedQuery = foldedForMatching(query);
    std::int64_t visited = 0;
    std::int64_t readBytes = 0;
    std::vector<std::filesystem::path> results;
    std::string buffer;
    walkFolders(folders, [&](const WalkEntry& entry) {
        // Checked before counting, so exactly maximumVisited_ entries can be looked at and a limit
        // of 0 gives no results.
        if (visited + 1 > maximumVisited_ || static_cast<std::int64_t>(results.size()) >= limit ||
            readBytes >= maximumReadBytes_) {
            return false;
        }
        ++visited;
        if (containsFolded(entry.name, foldedQuery)) {
            results.push_back(entry.folderPath / entry.name);
            return true;
        }
        // Some file systems report no entry type, so DT_UNKNOWN goes on and the fstat in
        // readSmallFile decides.
        if (!contents || (entry.type != DT_REG && entry.type != DT_UNKNOWN) ||
            FilesScope::fileKind(entry.name) != FileEntryKind::text) {
            return true;
        }
        // With 300 KiB of the budget left, a 400 KiB file is skipped but smaller ones and names
        // are still tried. The total overshoots by at most one byte.
        const std::int64_t cap = std::min(maximumFileBytes, maximumReadBytes_ - readBytes);
        if (readSmallFile(entry.folder, entry.name, cap, buffer, readBytes) &&
            textHasWordStartingWith(buffer, foldedQuery)) {
            results.push_back(entry.folderPath / entry.name);
        }
        return true;
    });
    return results;
}

}  // namespace orvell::files
