#include "platform/process/ProcessSandbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

namespace orvell {

namespace {

// Calls refused whatever their arguments, and the error they answer.
struct Refusal {
    const char* name;
    int error;
};

constexpr Refusal kRefused[] = {
    // Changing the file system by name or through a descriptor.
    {"creat", EPERM},
    {"truncate", EPERM},
    {"ftruncate", EPERM},
    {"fallocate", EPERM},
    {"unlink", EPERM},
    {"unlinkat", EPERM},
    {"rmdir", EPERM},
    {"rename", EPERM},
    {"renameat", EPERM},
    {"renameat2", EPERM},
    {"link", EPERM},
    {"linkat", EPERM},
    {"symlink", EPERM},
    {"symlinkat", EPERM},
    {"mkdir", EPERM},
    {"mkdirat", EPERM},
    {"mknod", EPERM},
    {"mknodat", EPERM},
    {"chmod", EPERM},
    {"fchmod", EPERM},
    {"fchmodat", EPERM},
    {"chown", EPERM},
    {"fchown", EPERM},
    {"lchown", EPERM},
    {"fchownat", EPERM},
    {"utime", EPERM},
    {"utimes", EPERM},
    {"futimesat", EPERM},
    {"utimensat", EPERM},
    {"setxattr", EPERM},
    {"lsetxattr", EPERM},
    {"fsetxattr", EPERM},
    {"removexattr", EPERM},
    {"lremovexattr", EPERM},
    {"fremovexattr", EPERM},
    {"open_by_handle_at", EPERM},
    // New processes and programs.
    {"fork", EPERM},
    {"vfork", EPERM},
    {"execve", EPERM},
    {"execveat", EPERM},
    // Sockets.
    {"socket", EPERM},
    {"socketpair", EPERM},
    // Ways around the rules: another process's memory or descriptors (the parent's included),
    // and the kernel's I/O ring, whose operations no filter sees.
    {"ptrace", EPERM},
    {"process_vm_readv", EPERM},
    {"process_vm_writev", EPERM},
    {"pidfd_getfd", EPERM},
    {"io_uring_setup", EPERM},
    {"io_uring_enter", EPERM},
    {"io_uring_register", EPERM},
    // Calls whose arguments lie in memory the filter can't read: they answer "not there", so the
    // C library falls back to the older calls checked below.
    {"clone3", ENOSYS},
    {"openat2", ENOSYS},
};

// An open whose flags ask for more than reading: writing, creating or truncating.
constexpr unsigned kWriteModes[] = {O_WRONLY, O_RDWR, O_ACCMODE};

struct FilterDeleter {
    void operator()(void* filter) const { seccomp_release(filter); }
};

// The system call's number here, or none for one this architecture does not have.
std::optional<int> syscallNumber(const char* name) {
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR || number < 0) {
        return std::nullopt;
    }
    return number;
}

// Refuses `name` with EPERM when its flags argument (argument `index`) asks for more than reading.
bool refuseOpeningForWriting(scmp_filter_ctx filter, const char* name, unsigned index) {
    const std::optional<int> number = syscallNumber(name);
    if (!number) {
        return true;
    }
    const auto masked = [&](scmp_datum_t mask, scmp_datum_t value) {
        const scmp_arg_cmp compare{index, SCMP_CMP_MASKED_EQ, mask, value};
        return seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EPERM), *number, 1, &compare) == 0;
    };
    for (const unsigned mode : kWriteModes) {
        if (!masked(O_ACCMODE, mode)) {
            return false;
        }
    }
    return masked(O_CREAT, O_CREAT) && masked(O_TRUNC, O_TRUNC);
}

bool loadFilter(bool threads) {
    const std::unique_ptr<void, FilterDeleter> owned(seccomp_init(SCMP_ACT_ALLOW));
    scmp_filter_ctx filter = owned.get();
    if (filter == nullptr || seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 1) != 0) {
        return false;
    }
    for (const Refusal& refusal : kRefused) {
        const std::optional<int> number = syscallNumber(refusal.name);
        if (number && seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<unsigned>(refusal.error)),
                                       *number, 0) != 0) {
            return false;
        }
    }
    if (!refuseOpeningForWriting(filter, "open", 1) ||
        !refuseOpeningForWriting(filter, "openat", 2)) {
        return false;
    }
    // clone makes a thread when it names CLONE_THREAD and a process otherwise.
    const std::optional<int> clone = syscallNumber("clone");
    if (clone) {
        const scmp_arg_cmp process{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0};
        const int added =
            threads ? seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EPERM), *clone, 1, &process)
                    : seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), *clone, 0);
        if (added != 0) {
            return false;
        }
    }
    return seccomp_load(filter) == 0;
}

bool limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit value{soft, hard};
    return ::setrlimit(resource, &value) == 0;
}

}  // namespace

bool ProcessSandbox::enter(const ProcessSandboxSettings& settings) {
    if (::close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 1024; ++fd) {
            ::close(fd);
        }
    }
    // A write past the file-size limit then fails instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    if (!limit(RLIMIT_FSIZE, 0, 0)) {
        return false;
    }
    if (settings.cpuSeconds &&
        !limit(RLIMIT_CPU, *settings.cpuSeconds, rlim_t{*settings.cpuSeconds} + 1)) {
        return false;
    }
    if (settings.addressSpace &&
        !limit(RLIMIT_AS, *settings.addressSpace, *settings.addressSpace)) {
        return false;
    }
    // Threads count against the process limit too, so it stays where threads are needed; the
    // filter refuses new processes either way (and the limit does not bind root).
    if (!settings.threads && !limit(RLIMIT_NPROC, 0, 0)) {
        return false;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    return loadFilter(settings.threads);
}

}  // namespace orvell
