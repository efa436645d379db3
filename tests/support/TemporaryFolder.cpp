/*
 * Gives tests a scratch folder, scoped environment variables and a few file checks, built on POSIX
 * calls. The two classes undo in their destructors what their constructors did, so cleanup also
 * happens when a test leaves by an exception. finishesDespiteFifo runs its work on a second thread
 * and always joins it before returning.
 */
#include "tests/support/TemporaryFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvell::testing {

TemporaryFolder::TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset and leads to /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvell-test-XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer
    // ending in a null.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buffer.data();
}

TemporaryFolder::~TemporaryFolder() {
    // The error_code overloads keep filesystem errors from throwing out of the destructor, which
    // would end the program.
    std::error_code error;
    // Folders a test made unreadable still go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // Access is added before the iterator advances, because advancing is what opens the folder
        // to go down into it.
        if (it->is_directory(error)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, error);
        }
    }
    std::filesystem::remove_all(path_, error);
}

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
    // Copied before the variable changes, since setenv may invalidate the pointer. An empty
    // `previous_` means the variable was not set, which differs from set but empty.
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    // An empty file gives an empty text, not none.
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

unsigned permissionsOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // No real result can equal this: the mask below leaves at most 07777.
        return 0xffff;
    }
    return info.st_mode & 07777;
}

std::filesystem::path privateFolder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    // Replaces the mode outright, so neither the umask nor the mode of an existing folder matters.
    // Parents made on the way keep their default mode.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

bool finishesDespiteFifo(const std::filesystem::path& path, const std::function<void()>& use,
                         std::chrono::milliseconds guard) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo failed");
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // `use` must not throw: an exception leaving the thread would end the program.
    std::thread runner([&] {
        use();
        done.set_value();
    });
    // Kept before any waking, so a reader that finishes only with help still counts as late.
    const bool inTime = finished.wait_for(guard) == std::future_status::ready;
    // Repeats because `use` may open the FIFO more than once, and because a nonblocking open for
    // writing fails while no reader is there.
    while (finished.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        // A reader blocked opening the FIFO wakes once a writer opens it, and reads its end.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
        finished.wait_for(std::chrono::milliseconds(100));
    }
    runner.join();
    return inTime;
}

}  // namespace orvell::testing
