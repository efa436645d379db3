/*
 * Hands an open file to a child process and turns the JSON it prints into a checked answer. A
 * request travels as two arguments, which the same vocabulary here turns back into a request.
 * Extraction polls the child's pipe beside a wake-up descriptor, reaps the child, and accepts the
 * text only after a full read, a zero exit status and a shape check. The list of slow files is
 * shared between calls under a mutex.
 */
#include "connectors/files/ContentExtractor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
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

// Takes the whole text or nothing: "12x", an empty text, a leading plus sign and a value beyond 64
// bits are refused. "-5" passes, so callers check the range.
std::optional<std::int64_t> number(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Sole owner of a descriptor; -1 stands for none. Copying is deleted because a second owner would
// close the same number again.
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
    // poll waits without end on a negative time-out, so a deadline already passed must become 0.
    // The upper clamp keeps a very long limit inside int.
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
}

// How a child ended.
struct Ending {
    int status = 0;
    bool reaped = false;
    bool outOfTime = false;  // killed at the time limit, or by its own CPU budget
};

// Waits for the child until the deadline, then kills its process group (whatever else runs in
// it goes too) and reaps it. `killed`: the group was killed already.
Ending reap(pid_t pid, std::chrono::steady_clock::time_point deadline, bool killed) {
    Ending ending;
    // A pidfd turns readable when the child ends, which lets poll wait with a deadline where
    // waitpid can't. Polling it leaves the exit status for waitpid.
    const int pidfd = killed ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd waiting{pidfd, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        ending.outOfTime = ready == 0;
    } else if (!killed) {
        killed = true;  // no way to wait with a deadline: its answer is already read
    }
    // The group stays the child's until the child is reaped.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &ending.status, 0) < 0) {
        if (errno != EINTR) {
            return ending;
        }
    }
    ending.reaped = true;
    // After a kill from here or by the caller, the signal says nothing about the CPU budget. A
    // crash such as SIGSEGV leaves outOfTime false, so the file isn't remembered as slow.
    if (WIFSIGNALED(ending.status) && !killed && !ending.outOfTime) {
        // SIGXCPU at the CPU budget, SIGKILL a second past it.
        const int signal = WTERMSIG(ending.status);
        ending.outOfTime = signal == SIGXCPU || signal == SIGKILL;
    }
    return ending;
}

// Starts `argv` with `input` as its standard input and `output` as its standard output, as the
// leader of a process group of its own, with no signal blocked; -1 when it can't be started.
pid_t spawnChild(const std::filesystem::path& program, std::vector<char*>& argv, int input,
                 int output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    ::sigemptyset(&none);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGXCPU);
    posix_spawnattr_setsigmask(&attributes, &none);
    // An ignored signal stays ignored across exec, so SIGXCPU is put back to its default;
    // otherwise the child could run on past its CPU budget.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 means a new group numbered by the child's own pid, which is why kills can aim at
    // -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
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

// Undoes arguments(): {"document", "1200"} becomes a document request with offset 1200. An image
// request left at its default of 0 pixels is refused on the way back.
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
                                   std::chrono::milliseconds timeLimit,
                                   std::function<Clock::time_point()> now)
    : program_(program.empty() ? currentProgramFolder() / programName : std::move(program)),
      timeLimit_(timeLimit),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

// Uses the change time because a program can set the modification time back after a write, but not
// this one.
std::optional<ContentExtractor::FileVersion> ContentExtractor::versionOf(int fd) {
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) {
        return std::nullopt;
    }
    return FileVersion{static_cast<std::uint64_t>(facts.st_dev),
                       static_cast<std::uint64_t>(facts.st_ino),
                       static_cast<std::int64_t>(facts.st_ctim.tv_sec),
                       static_cast<std::int64_t>(facts.st_ctim.tv_nsec)};
}

bool ContentExtractor::remembers(const FileVersion& version) const {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    // Expired entries are dropped on each lookup, even through a const method, hence the mutable
    // list. An entry exactly slowMemory old is already expired.
    std::erase_if(tooSlow_,
                  [&](const Remembered& entry) { return now - entry.since >= slowMemory; });
    return std::any_of(tooSlow_.begin(), tooSlow_.end(),
                       [&](const Remembered& entry) { return entry.version == version; });
}

void ContentExtractor::remember(const FileVersion& version) const {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    // Removing the old entry first keeps one per version and moves a repeat to the back, so the
    // front is the one to forget when the list is full.
    std::erase_if(tooSlow_, [&](const Remembered& entry) { return entry.version == version; });
    if (tooSlow_.size() >= mostRemembered) {
        tooSlow_.erase(tooSlow_.begin());
    }
    tooSlow_.push_back(Remembered{version, now});
}

bool ContentExtractor::remembersAsTooSlow(int fd) const {
    const std::optional<FileVersion> version = versionOf(fd);
    return version && remembers(*version);
}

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
            // nextOffset must be present exactly when text remains, and must lie past the
            // request's offset so that a caller paging through moves forward. From offset 1000, a
            // nextOffset of 1000 is refused and 1001 passes.
            if (!answer.text || !answer.truncated ||
                answer.nextOffset.has_value() != *answer.truncated ||
                (answer.nextOffset && *answer.nextOffset <= request.offset)) {
                return std::nullopt;
            }
            break;
        case ExtractionRequest::Kind::pdf:
            // nextPage is optional but must go forward and exist: for startPage 3 of 5 pages, 4
            // and 5 pass, 3 and 6 don't.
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

ExtractionAnswer ContentExtractor::extract(int fd, const ExtractionRequest& request,
                                           std::stop_token stop) const {
    const ExtractionAnswer unreadable = ExtractionAnswer::failure(ExtractionAnswer::unreadable);
    const std::optional<FileVersion> version = versionOf(fd);
    // The child shares this file offset through its standard input, so the seek makes it read from
    // the start, and moves the caller's position too. A descriptor that can't seek, such as a
    // pipe, is refused.
    if ((version && remembers(*version)) || stop.stop_requested() || ::lseek(fd, 0, SEEK_SET) < 0) {
        return unreadable;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return unreadable;
    }
    Fd output(ends[0]);
    Fd input(ends[1]);
    // Must be declared before the stop callback that writes to it: destruction runs in reverse,
    // and the callback's destructor waits for a running call, so the descriptor is still open for
    // the write. A stop that came before the first poll leaves it readable and isn't lost.
    const Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
        return unreadable;
    }

    std::vector<std::string> texts{program_.string()};
    for (std::string& argument : request.arguments()) {
        texts.push_back(std::move(argument));
    }
    std::vector<char*> argv;
    // argv points into texts, so texts must be complete before the first pointer is taken; another
    // push_back could move the strings.
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = spawnChild(program_, argv, fd, input.get());
    // The parent's copy of the write end has to go, or the read end would never report end of file
    // after the child exits.
    input.reset();
    if (pid < 0) {
        return unreadable;
    }

    const std::stop_callback onStop(stop, [&wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t woken = ::write(wake.get(), &one, sizeof one);
    });
    // One deadline covers both reading and exiting: with 8000 ms, an answer finished at 7500
    // leaves 500 for the child to end.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
    std::string answer;
    bool complete = false;
    bool outOfTime = false;
    char buffer[65536];
    for (;;) {
        pollfd watched[2] = {{output.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        const int ready = ::poll(watched, 2, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        outOfTime = ready == 0;
        if (ready <= 0 || watched[1].revents != 0) {
            break;  // the time limit passed, or the caller stopped
        }
        const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            complete = got == 0;
            break;
        }
        // Exactly maximumAnswerBytes still fits. One byte more leaves complete false, so the child
        // is killed.
        if (answer.size() + static_cast<std::size_t>(got) > maximumAnswerBytes) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    if (!complete) {
        ::kill(-pid, SIGKILL);
    }
    const Ending ending = reap(pid, deadline, !complete);
    // version was taken before the run, so a file changed meanwhile is remembered under its old
    // state and the new one gets its own try. Crashes, stops and oversized answers aren't
    // remembered.
    if ((outOfTime || ending.outOfTime) && version) {
        remember(*version);
    }
    const bool exited =
        ending.reaped && WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0;
    if (!complete || !exited || ending.outOfTime) {
        return unreadable;
    }
    return readAnswer(answer, request).value_or(unreadable);
}

}  // namespace orvell::files
