#include "connectors/files/ContentExtractor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include "kit/protocol/json/JsonText.hpp"
#include "platform/ipc/PeerVerifier.hpp"

extern char** environ;

namespace orvell::files {

namespace {

constexpr std::string_view kDocument = "document";
constexpr std::string_view kPDF = "pdf";
constexpr std::string_view kImage = "image";

std::optional<std::int64_t> number(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
}

// Waits for the child until the deadline, then kills it; true when it exited with status 0.
bool reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd waiting{pidfd, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        if (ready <= 0) {
            ::kill(pid, SIGKILL);
        }
    } else {
        ::kill(pid, SIGKILL);  // no way to wait with a deadline: its answer is already read
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::vector<std::string> ExtractionRequest::arguments() const {
    switch (kind) {
        case Kind::document:
            return {std::string(kDocument), std::to_string(offset)};
        case Kind::pdf:
            return {std::string(kPDF), std::to_string(startPage)};
        case Kind::image:
            return {std::string(kImage), std::to_string(maximumPixels)};
    }
    return {};
}

std::optional<ExtractionRequest> ExtractionRequest::fromArguments(
    const std::vector<std::string>& arguments) {
    if (arguments.size() != 2) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> value = number(arguments[1]);
    if (!value) {
        return std::nullopt;
    }
    if (arguments[0] == kDocument && *value >= 0) {
        return ExtractionRequest{.kind = Kind::document, .offset = *value};
    }
    if (arguments[0] == kPDF) {
        return ExtractionRequest{.kind = Kind::pdf, .startPage = *value};
    }
    if (arguments[0] == kImage && *value > 0) {
        return ExtractionRequest{.kind = Kind::image, .maximumPixels = *value};
    }
    return std::nullopt;
}

ContentExtractor::ContentExtractor(std::filesystem::path program,
                                   std::chrono::milliseconds timeLimit)
    : program_(program.empty() ? currentProgramFolder() / programName : std::move(program)),
      timeLimit_(timeLimit) {}

std::string ContentExtractor::answerText(const ExtractionAnswer& answer) {
    try {
        return writeJson(JSONValue::encoding(answer));
    } catch (const std::exception&) {
        return writeJson(
            JSONValue::encoding(ExtractionAnswer::failure(ExtractionAnswer::unreadable)));
    }
}

std::optional<ExtractionAnswer> ContentExtractor::readAnswer(std::string_view text,
                                                             const ExtractionRequest& request) {
    ExtractionAnswer answer;
    try {
        answer = readJson(text).decoded<ExtractionAnswer>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (answer.error) {
        const std::string& error = *answer.error;
        if (error != ExtractionAnswer::locked && error != ExtractionAnswer::unreadable &&
            error != ExtractionAnswer::tooBig) {
            return std::nullopt;
        }
        return ExtractionAnswer::failure(error);
    }
    switch (request.kind) {
        case ExtractionRequest::Kind::document:
            if (!answer.text || !answer.truncated ||
                answer.nextOffset.has_value() != *answer.truncated ||
                (answer.nextOffset && *answer.nextOffset <= request.offset)) {
                return std::nullopt;
            }
            break;
        case ExtractionRequest::Kind::pdf:
            if (!answer.text || !answer.pageCount || *answer.pageCount < 0 ||
                (answer.nextPage &&
                 (*answer.nextPage <= request.startPage || *answer.nextPage > *answer.pageCount))) {
                return std::nullopt;
            }
            break;
        case ExtractionRequest::Kind::image:
            if (!answer.image || answer.image->mimeType != "image/jpeg" ||
                answer.image->data.empty() || answer.image->width < 1 || answer.image->height < 1 ||
                answer.image->width > request.maximumPixels ||
                answer.image->height > request.maximumPixels) {
                return std::nullopt;
            }
            break;
    }
    return answer;
}

ExtractionAnswer ContentExtractor::extract(int fd, const ExtractionRequest& request) const {
    const ExtractionAnswer unreadable = ExtractionAnswer::failure(ExtractionAnswer::unreadable);
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        return unreadable;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return unreadable;
    }
    Fd output(ends[0]);
    Fd input(ends[1]);

    std::vector<std::string> texts{program_.string()};
    for (std::string& argument : request.arguments()) {
        texts.push_back(std::move(argument));
    }
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, input.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    input.reset();
    if (spawned != 0) {
        return unreadable;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
    std::string answer;
    bool complete = false;
    char buffer[65536];
    for (;;) {
        pollfd readable{output.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;  // the time limit passed
        }
        const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            complete = got == 0;
            break;
        }
        if (answer.size() + static_cast<std::size_t>(got) > maximumAnswerBytes) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    if (!complete) {
        ::kill(pid, SIGKILL);
    }
    const bool exited = reap(pid, deadline);
    if (!complete || !exited) {
        return unreadable;
    }
    return readAnswer(answer, request).value_or(unreadable);
}

}  // namespace orvell::files
