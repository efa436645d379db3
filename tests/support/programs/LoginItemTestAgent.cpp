// A stand-in agent for the login-item tests, copied into a test's program folder under an
// agent's program name. What it does is read from files in that folder:
//
//   reports         a FIFO; each start writes "started <pid>" to it (once its signal handling
//                   is in place)
//   ignore-term     present: SIGTERM is ignored
//   exit-at-once    present: exits with status 0 right after reporting
//
// Otherwise it waits for a signal.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

int main() {
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::error_code error;
    if (std::filesystem::exists(folder / "ignore-term", error)) {
        ::signal(SIGTERM, SIG_IGN);
    }
    const int reports = ::open((folder / "reports").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (reports >= 0) {
        const std::string line = "started " + std::to_string(::getpid()) + "\n";
        [[maybe_unused]] ssize_t written = ::write(reports, line.data(), line.size());
        ::close(reports);
    }
    if (std::filesystem::exists(folder / "exit-at-once", error)) {
        return 0;
    }
    for (;;) {
        ::pause();
    }
}
