// OrvellFilesExtract <document | pdf startPage | image maximumPixels>
//
// Reads the file open as standard input and writes one JSON answer to standard output. Before it
// reads a byte it enters its sandbox (limitExtractionProcess): 5 seconds of CPU time, no
// descriptor but the three standard ones, no file changes, no new process, program or socket,
// and (outside sanitizer builds) a capped address space. It ends with _exit, so no library's
// clean-up runs after the answer.

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "connectors/files/ContentExtractor.hpp"
#include "connectors/files/extract/ContentExtraction.hpp"
#include "platform/process/CommandLine.hpp"

namespace {

const orvell::ProgramUsage kUsage{
    "OrvellFilesExtract",
    {"document < FILE", "pdf START_PAGE < FILE", "image MAXIMUM_PIXELS < FILE"},
    "Reads the file open as standard input for the Files agent, which starts it, and writes\n"
    "one JSON answer to standard output: the text of a document, the text and pictures of PDF\n"
    "pages from START_PAGE, or a picture of at most MAXIMUM_PIXELS on its longer side. It\n"
    "limits what it may do before it reads a byte.\n"};

bool readAll(int fd, std::string& out, std::size_t cap) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        out.append(buffer, static_cast<std::size_t>(got));
        if (out.size() > cap) {
            return true;
        }
    }
}

bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> status =
            orvell::CommandLine::parse(kUsage, argc, argv, {}, true).exitStatus) {
        return *status;  // help, the version, or an option it doesn't take
    }
    using namespace orvell;
    using namespace orvell::files;
    const std::optional<ExtractionRequest> request =
        ExtractionRequest::fromArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!request || !limitExtractionProcess(request->kind)) {
        ::_exit(2);
    }
    std::string bytes;
    ExtractionAnswer answer;
    if (!readAll(STDIN_FILENO, bytes, static_cast<std::size_t>(FilesLimits::maximumReadBytes))) {
        answer = ExtractionAnswer::failure(ExtractionAnswer::unreadable);
    } else {
        answer = extractContent(*request, bytes);
    }
    ::_exit(writeAll(STDOUT_FILENO, ContentExtractor::answerText(answer)) ? 0 : 1);
}
