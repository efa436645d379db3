/*
 * Checks and splits path text, classifies names, and turns stat results into `Item` values.
 * `components` handles the text without touching the disk; what it returns can be put back
 * together with `joined`. Facts about an entry come from `item`, which stats it by name, or from
 * `itemFromStat` when the caller already holds the stat result. Both take the list that
 * `hiddenNames` reads from the containing folder, so a caller reads that list first and can reuse
 * it for other entries of the same folder. The only shared state is constant tables.
 */
#include "connectors/files/FilesScope.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "connectors/files/FilePackages.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/schemas/CharacterCount.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::files::FilesScope {

namespace {

constexpr std::array<std::string_view, 17> kNeverShown{
    ".ssh",
    ".gnupg",
    ".aws",
    ".kube",
    ".docker",
    ".netrc",
    ".git-credentials",
    ".npmrc",
    ".pypirc",
    ".Trash",
    ".Trashes",
    ".DocumentRevisions-V100",
    ".Spotlight-V100",
    ".fseventsd",
    ".TemporaryItems",
    ".DS_Store",
    "Icon\r",
};

// Extensions in these tables are lowercase and without the dot, because `fileKind` lowercases a
// name's extension before looking it up. The array size must match the list: a spare slot would be
// an empty string and would match a name ending in a dot, such as "notes.".
constexpr std::array<std::string_view, 53> kTextExtensions{
    "txt", "text", "md",  "markdown", "csv",  "tsv",  "log", "json",  "jsonl", "xml",  "yaml",
    "yml", "toml", "ini", "cfg",      "conf", "html", "htm", "css",   "js",    "mjs",  "cjs",
    "ts",  "tsx",  "jsx", "py",       "rb",   "go",   "rs",  "swift", "kt",    "java", "c",
    "h",   "m",    "mm",  "cpp",      "hpp",  "cs",   "php", "sh",    "zsh",   "bash", "sql",
    "tex", "bib",  "srt", "vtt",      "ics",  "vcf",  "org", "rst",   "adoc",
};

// What the system's content types would say of the common extensions.
constexpr std::array<std::string_view, 17> kImageExtensions{
    "jpg",  "jpeg", "png", "gif", "heic", "heif", "tif", "tiff", "bmp",
    "webp", "avif", "ico", "svg", "jp2",  "psd",  "raw", "dng",
};
constexpr std::array<std::string_view, 6> kDocumentExtensions{"rtf", "rtfd", "docx",
                                                              "doc", "odt",  "flatrtfd"};
// Text the system types as text or source code beyond the list above.
constexpr std::array<std::string_view, 10> kMoreTextExtensions{
    "h++", "c++", "cc", "cxx", "hh", "pl", "lua", "r", "scala", "plist",
};

constexpr std::size_t kMaximumHiddenFileBytes = 64 * 1024;

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because `std::equal` is given no end for `b`. The casts matter
    // because `std::tolower` is undefined for negative values, which bytes of UTF-8 names can be
    // where `char` is signed.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
    return std::find(table.begin(), table.end(), value) != table.end();
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

bool isNeverShown(std::string_view name) {
    for (std::string_view never : kNeverShown) {
        if (equalsIgnoringAsciiCase(name, never)) {
            return true;
        }
    }
    // Something must follow the seven characters: ".Trash-1000" matches, ".Trash-" alone does not.
    return name.size() > 7 && equalsIgnoringAsciiCase(name.substr(0, 7), ".Trash-");
}

bool isHiddenName(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

// A path such as " ./Taxes/2026/ " gives "Taxes" and "2026". The cleaning steps run in a fixed
// order, and anything they leave that isn't a plain name is refused instead of being simplified,
// so "a/../b" is an error and not "b".
std::vector<std::string> components(const std::optional<std::string>& path) {
    if (!path) {
        return {};
    }
    if (path->find('\0') != std::string::npos || characterCount(*path) > maximumPathCharacters) {
        throw ConnectorError::invalidArgument("That path is too long or isn't one.");
    }
    std::string_view text = trimmed(*path);
    // Stripped before the test for a leading slash, so ".//etc" becomes "/etc" and is refused.
    while (text.substr(0, 2) == "./") {
        text.remove_prefix(2);
    }
    if (!text.empty() && (text.front() == '/' || text.front() == '~')) {
        throw ConnectorError::invalidArgument(
            "Paths are inside the shared folder, like \u201CTaxes/2026/receipts.csv\u201D, never "
            "from / or ~.");
    }
    // Comes after the test for a leading slash; otherwise "/" would shrink to nothing and count as
    // the shared folder itself.
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    if (text.empty() || text == ".") {
        return {};
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('/', start);
        const std::string_view piece = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty piece means two slashes in a row, since leading and trailing ones are dealt
        // with above.
        if (piece.empty() || piece == "." || piece == "..") {
            throw ConnectorError::invalidArgument(
                "A path can't contain \u201C..\u201D, \u201C.\u201D or \u201C//\u201D.");
        }
        out.emplace_back(piece);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& components) {
    std::string out;
    for (const std::string& component : components) {
        if (!out.empty()) {
            out += '/';
        }
        out += component;
    }
    return out;
}

// Only the part after the last dot counts, in any case: "Report.PDF" is a PDF, "archive.tar.gz" is
// judged by "gz" and becomes `other`. A leading dot counts as well, so a file named just ".pdf" is
// a PDF.
FileEntryKind fileKind(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return FileEntryKind::other;
    }
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (extension == "pdf") {
        return FileEntryKind::pdf;
    }
    if (contains(kImageExtensions, extension)) {
        return FileEntryKind::image;
    }
    if (contains(kDocumentExtensions, extension)) {
        return FileEntryKind::document;
    }
    if (contains(kTextExtensions, extension) || contains(kMoreTextExtensions, extension)) {
        return FileEntryKind::text;
    }
    return FileEntryKind::other;
}

// The type and size come from the target, but the name is the entry's own. A link "notes.txt" to a
// file "scan.pdf" is therefore text here.
Item itemFromStat(const struct stat& target, bool isLink, const std::string& name,
                  const std::vector<std::string>& hiddenNames) {
    Item item;
    if (S_ISDIR(target.st_mode)) {
        item.kind = isPackageName(name) ? FileEntryKind::package : FileEntryKind::folder;
        if (item.kind == FileEntryKind::package) {
            item.sizeBytes = 0;
        }
    } else if (S_ISREG(target.st_mode)) {
        item.kind = fileKind(name);
        item.sizeBytes = static_cast<std::int64_t>(target.st_size);
    } else {
        item.kind = FileEntryKind::other;
        item.sizeBytes = 0;
    }
    item.modifiedAtMilliseconds =
        wholeMilliseconds(std::chrono::seconds(target.st_mtim.tv_sec) +
                          std::chrono::nanoseconds(target.st_mtim.tv_nsec));
    // Names from ".hidden" must match byte for byte, unlike the never-shown names, which ignore
    // ASCII case.
    item.isHidden = isHiddenName(name) ||
                    std::find(hiddenNames.begin(), hiddenNames.end(), name) != hiddenNames.end();
    item.isSymbolicLink = isLink;
    return item;
}

std::optional<Item> item(int folder, const std::string& name,
                         const std::vector<std::string>& hiddenNames) {
    struct stat entry {};
    if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    const bool isLink = S_ISLNK(entry.st_mode);
    struct stat target = entry;
    // Only a link needs the second, following stat. When it fails the link leads nowhere that can
    // be examined, and the entry counts as absent.
    if (isLink && ::fstatat(folder, name.c_str(), &target, 0) != 0) {
        return std::nullopt;
    }
    return itemFromStat(target, isLink, name, hiddenNames);
}

std::vector<std::string> hiddenNames(int folder) {
    std::vector<std::string> names;
    // `O_NOFOLLOW` makes a ".hidden" that is itself a link count as missing. `O_NONBLOCK` keeps
    // the open from hanging on a FIFO of that name, which the regular-file test below then passes
    // over.
    const int fd =
        ::openat(folder, ".hidden", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return names;
    }
    struct stat facts {};
    std::string text;
    if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode)) {
        text.resize(kMaximumHiddenFileBytes);
        std::size_t filled = 0;
        // A read may return less than asked, so this goes on until the buffer is full, the file
        // ends or a read fails. What was read until then is still used, and names beyond the
        // buffer's size are not listed.
        while (filled < text.size()) {
            const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
            if (n <= 0) {
                break;
            }
            filled += static_cast<std::size_t>(n);
        }
        text.resize(filled);
    }
    ::close(fd);
    std::size_t start = 0;
    while (start < text.size()) {
        // The last line counts without a newline at its end, and a carriage return before the
        // newline is dropped: "a\r\n\nb" gives "a" and "b".
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            names.push_back(std::move(line));
        }
        start = end + 1;
    }
    return names;
}

}  // namespace orvell::files::FilesScope
