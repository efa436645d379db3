// read_mac_file: a slice of a text file or document, a run of PDF pages, or a scaled picture.
// Every byte comes from the file the root walk opened, reopened for reading; documents, PDFs and
// images are read by the extraction program, never in the agent, and a read of one ends as a
// PendingRead that the caller completes with the program's answer (finishRead).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "connectors/files/ContentExtractor.hpp"
#include "connectors/files/FileContents.hpp"
#include "connectors/files/FilesConnector.hpp"

namespace orvell::files {

namespace {

constexpr const char* kUnreadable = "Orvell couldn't read that file.";

[[noreturn]] void tooBig() {
    throw ConnectorError::invalidArgument(
        "That file is over " + std::to_string(FilesLimits::maximumReadBytes / 1048576) +
        " MB, too big to read. Search inside the folder instead.");
}

[[noreturn]] void refusedByTheSystem() {
    throw ConnectorError::needsPermission("macOS doesn't let Orvell Files open that file.");
}

// The resolved item (an O_PATH fd) opened again for reading: the same file, never a path again.
UniqueFd openForReading(const UniqueFd& item) {
    const std::string self = "/proc/self/fd/" + std::to_string(item.get());
    const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            refusedByTheSystem();
        }
        throw std::system_error(error, std::generic_category(), "Opening the file failed");
    }
    UniqueFd out(fd);
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
        throw ConnectorError::invalidArgument(
            "Orvell can't read this kind of file. It can list, move or rename it.");
    }
    if (facts.st_size > FilesLimits::maximumReadBytes) {
        tooBig();
    }
    return out;
}

// Every byte of the open file, refused when there are more than the limit.
std::string readCapped(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::system_error(errno, std::generic_category(), "Reading the file failed");
        }
        if (got == 0) {
            return out;
        }
        if (out.size() + static_cast<std::size_t>(got) >
            static_cast<std::size_t>(FilesLimits::maximumReadBytes)) {
            tooBig();
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// Fills in what the extraction program made of the file, or throws the app's message for its
// failure.
void complete(ReadFileResult& result, const ExtractionRequest& request, ExtractionAnswer answer) {
    if (answer.error) {
        if (*answer.error == ExtractionAnswer::tooBig) {
            tooBig();
        }
        if (*answer.error == ExtractionAnswer::locked) {
            throw ConnectorError::invalidArgument("That PDF is locked with a password.");
        }
        throw ConnectorError::invalidArgument(kUnreadable);
    }
    switch (request.kind) {
        case ExtractionRequest::Kind::document:
            result.text = std::move(answer.text);
            result.offset = request.offset;
            result.truncated = answer.truncated.value_or(false);
            result.nextOffset = answer.nextOffset;
            break;
        case ExtractionRequest::Kind::pdf:
            result.text = std::move(answer.text);
            result.pageCount = answer.pageCount;
            result.startPage = request.startPage;
            result.nextPage = answer.nextPage;
            result.truncated = answer.nextPage.has_value();
            break;
        case ExtractionRequest::Kind::image:
            result.image = std::move(answer.image);
            result.truncated = false;
            break;
    }
}

void setSlice(ReadFileResult& result, std::string_view text, std::int64_t offset) {
    FileContents::Slice cut = FileContents::slice(text, offset);
    result.text = std::move(cut.text);
    result.offset = offset;
    result.truncated = cut.truncated;
    result.nextOffset = cut.nextOffset;
}

}  // namespace

PendingRead FilesConnector::handleReadFile(const ReadFileArguments& arguments,
                                           const FilesPolicy& policy) {
    const Root root = visibleRoot(arguments.folderId, policy);
    const std::optional<RootDirectory> directory = RootDirectory::open(root.url);
    if (!directory) {
        throw ConnectorError::needsPermission(
            "macOS doesn't let Orvell Files open that folder. The person can allow it in Orvell on "
            "their Mac.");
    }
    Resolved resolved = resolve(arguments.path, root, *directory, policy, true);
    if (resolved.components.empty() || !resolved.item || !resolved.fd) {
        throw ConnectorError::invalidArgument("Name a file inside the folder.");
    }
    const FilesScope::Item& item = *resolved.item;
    if (!allows(policy, item.kind)) {
        throw ConnectorError::hiddenByRules("This app may not see that kind of file.");
    }
    ReadFileResult result;
    result.file = entry(root, resolved.components, item, policy);
    result.folderName = root.record.name;
    switch (item.kind) {
        case FileEntryKind::folder:
            throw ConnectorError::invalidArgument("That's a folder. List it with list_mac_files.");
        case FileEntryKind::package:
            throw ConnectorError::invalidArgument(
                "That's a package (an app or a document made of many files), which Orvell "
                "doesn't open.");
        case FileEntryKind::other:
            throw ConnectorError::invalidArgument(
                "Orvell can't read this kind of file. It can list, move or rename it.");
        default:
            break;
    }
    if (item.sizeBytes && *item.sizeBytes > FilesLimits::maximumReadBytes) {
        tooBig();
    }
    waitForDownload(resolved.url, item);
    const std::int64_t offset = std::max<std::int64_t>(arguments.offset.value_or(0), 0);

    if (afterResolving_) {
        afterResolving_();
    }
    // From here on only the resolved item's fd is used, never its path again.
    PendingRead read{{}, std::move(result), openForReading(resolved.fd), std::nullopt};
    switch (item.kind) {
        case FileEntryKind::text: {
            const std::optional<FileContents::DecodedText> decoded =
                FileContents::decodeText(readCapped(read.file.get()));
            if (!decoded) {
                throw ConnectorError::invalidArgument("That file isn't text Orvell can read.");
            }
            setSlice(read.result, decoded->text, offset);
            return read;
        }
        case FileEntryKind::document:
            // The child cuts the slice, so a long document's answer stays small.
            read.request = {.kind = ExtractionRequest::Kind::document, .offset = offset};
            break;
        case FileEntryKind::pdf:
            read.request = {
                .kind = ExtractionRequest::Kind::pdf,
                .startPage = std::max<std::int64_t>(arguments.startPage.value_or(1), 1)};
            break;
        case FileEntryKind::image:
            read.request = {.kind = ExtractionRequest::Kind::image,
                            .maximumPixels = FilesLimits::imagePixels};
            break;
        default:
            return read;
    }
    // A file that ran out of time a moment ago would only do so again.
    if (extractor_->remembersAsTooSlow(read.file.get())) {
        throw ConnectorError::invalidArgument(kUnreadable);
    }
    return read;
}

ResultFrame FilesConnector::finishRead(PendingRead read, ExtractionAnswer answer) {
    try {
        if (read.request) {
            complete(read.result, *read.request, std::move(answer));
        }
        return ResultFrame{read.callId, CallOutcome::success(encodeToolResult(read.result))};
    } catch (...) {
        return failureFrame(read.callId);
    }
}

}  // namespace orvell::files
