/*
 * Forks, drops root in the child, runs the body there and takes its answer back through the exit
 * status.
 */
#include "tests/support/Unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace orvell::testing {

namespace {

// A body that answers 125 itself also yields none.
constexpr int kCouldNotDrop = 125;

}  // namespace

std::optional<int> runUnprivileged(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::nullopt;
    }
    if (pid == 0) {
        if (::geteuid() == 0) {
            // Groups go first, since setuid takes away the right to change them; the last
            // setuid(0) has to fail.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 ||
                ::setuid(kUnprivilegedId) != 0 || ::setuid(0) == 0) {
                ::_exit(kCouldNotDrop);
            }
        }
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kCouldNotDrop) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

}  // namespace orvell::testing
