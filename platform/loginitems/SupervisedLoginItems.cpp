/*
 * Keeps the list of registered agents in a JSON file, runs them as child processes and starts them
 * again when they end unasked. A launch opens a process descriptor that the I/O thread waits on;
 * the exit then travels through ExitLink to processExited on the main loop, which reaps the child,
 * wakes waiting restarts and may schedule a retry after a growing delay. The agent records and the
 * list are used on the main loop's thread only. stopAll, also run by the destructor, ends and
 * reaps the agents itself without waiting for those notices.
 */
#include "platform/loginitems/SupervisedLoginItems.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>

#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/files/AtomicFileWriter.hpp"
#include "platform/ipc/IPCIOThread.hpp"
#include "platform/runtime/OneShot.hpp"

extern char** environ;

namespace orvell {

namespace {

using namespace std::chrono_literals;

// What login-items.json holds.
struct LoginItemRegistry {
    std::vector<std::string> registered;

    static constexpr auto jsonFields() {
        return std::tuple{field("registered", &LoginItemRegistry::registered)};
    }
};

// The registered set from `file`; empty when the file is missing, not a regular file, or does
// not read. Links are not followed.
std::vector<std::string> readRegistry(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // The size is tested before the append, so the text can pass 1 MiB by up to one buffer
            // before reading stops.
            if (n <= 0 || text.size() > (1u << 20)) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    try {
        std::vector<std::string> names = decodeJson<LoginItemRegistry>(text).registered;
        // The file may list names in any order or twice, while isRegistered and the edits of the
        // list rely on a sorted list without duplicates.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        return names;
    } catch (const std::exception&) {
        return {};
    }
}

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows links, so a link to an executable file counts as one.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Starts `program` with no arguments but its own path, standard input from /dev/null, default
// signal handling, in a process group of its own. Answers the process id or the errno.
std::pair<pid_t, int> spawnAgent(const std::filesystem::path& program) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal this process ignores would stay ignored in the agent, so the ordinary ones are set
    // back to default. SIGKILL and SIGSTOP can't be changed, and signals from SIGRTMIN up are left
    // as they are.
    for (int signal = 1; signal < SIGRTMIN; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            sigaddset(&defaults, signal);
        }
    }
    sigset_t unblocked;
    // The signal mask is inherited too: with SIGTERM blocked, an agent would not react to
    // beginStop until SIGKILL came.
    sigemptyset(&unblocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &unblocked);
    // Zero makes the agent the leader of a new group, so an interrupt typed at the terminal for
    // this program's group does not reach it.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Each attribute set above takes effect only when its flag is given here.
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string path = program.string();
    char* arguments[] = {path.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, so the result itself is
    // passed on.
    const int result = posix_spawn(&pid, path.c_str(), &actions, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return {result == 0 ? pid : -1, result};
}

// A descriptor that becomes readable when the process ends (close-on-exec); -1 with errno set.
// Called through syscall: Debian 12's C library header declares it without C linkage.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void reapBlocking(pid_t pid) {
    int status = 0;
    // Only an interrupted wait is repeated; any other failure, such as no such child, ends the
    // loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// The state of one agent, found by its property-list name. A pid of -1 means no process is
// running, though a retry may be pending. The record outlives a single run and also an
// unregistration.
struct SupervisedLoginItems::Agent {
    std::string plistName;
    pid_t pid = -1;
    // Counts launches, so that a late exit notice of an earlier run is told apart.
    std::uint64_t generation = 0;
    MainLoop::TimePoint startedAt{};
    // The exit that comes next was asked for (stop, restart): no retry follows it.
    bool stopping = false;
    // The wait the next retry will use; scheduleRetry doubles it, and a healthy run or a requested
    // start sets it back.
    MainLoop::Duration nextDelay = kFirstRetryDelay;
    // Restarts waiting for this run to end; resolved only after the process has been reaped and
    // pid is -1.
    std::vector<OneShot<bool>> exitWaiters;
    ScopedTimer retryTimer;
    ScopedTimer killTimer;
};

// Carries exit notices from the I/O thread to the owner on its loop, and nowhere once the owner
// is gone.
struct SupervisedLoginItems::ExitLink : std::enable_shared_from_this<ExitLink> {
    std::mutex mutex;
    MainLoop* loop = nullptr;               // none once the owner is gone
    SupervisedLoginItems* owner = nullptr;  // read and cleared on the loop's thread only

    void deliver(std::string plistName, std::uint64_t generation) {
        // Held across the post: the destructor clears `loop` under the same mutex, so the loop
        // can't be withdrawn between the check and its use.
        std::lock_guard lock(mutex);
        if (loop == nullptr) {
            return;
        }
        loop->post([self = shared_from_this(), plistName = std::move(plistName), generation] {
            // The owner may have gone between the post and this call, so it is checked again on
            // the loop's thread.
            if (self->owner != nullptr) {
                self->owner->processExited(plistName, generation);
            }
        });
    }

    // Waits on the I/O thread for the process behind `pidfd` to end; takes the descriptor.
    void watch(int pidfd, std::string plistName, std::uint64_t generation) {
        IPCIOThread::executor().post([self = shared_from_this(), pidfd,
                                      plistName = std::move(plistName), generation]() mutable {
            // Owns the pidfd from here on. The handler holds a reference, so the descriptor stays
            // open during the wait and closes once the handler is released.
            auto descriptor = std::make_shared<boost::asio::posix::stream_descriptor>(
                IPCIOThread::context(), pidfd);
            descriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                   [self, descriptor, plistName = std::move(plistName),
                                    generation](const boost::system::error_code& error) mutable {
                                       // A cancelled wait says nothing about the process, so no
                                       // exit is reported.
                                       if (error == boost::asio::error::operation_aborted) {
                                           return;
                                       }
                                       self->deliver(std::move(plistName), generation);
                                   });
        });
    }
};

// Reads the register but launches nothing; startRegistered does that for the whole list.
SupervisedLoginItems::SupervisedLoginItems(MainLoop& loop, std::filesystem::path programFolder,
                                           std::filesystem::path registryFile)
    : loop_(loop),
      // Agents are started by absolute path only, whatever the caller's working folder.
      programFolder_(std::filesystem::absolute(programFolder)),
      registryFile_(std::move(registryFile)),
      registered_(readRegistry(registryFile_)),
      link_(std::make_shared<ExitLink>()) {
    link_->loop = &loop_;
    link_->owner = this;
}

SupervisedLoginItems::~SupervisedLoginItems() {
    // Has to come first, while the agents and the loop are still usable. A restart woken by it
    // that resumes later finds no owner on the link and ends without touching this object.
    stopAll();
    link_->owner = nullptr;
    std::lock_guard lock(link_->mutex);
    link_->loop = nullptr;
}

std::filesystem::path SupervisedLoginItems::standardRegistryLocation() {
    return userConfigFolder() / "Orvell" / "login-items.json";
}

std::optional<std::filesystem::path> SupervisedLoginItems::programFor(
    std::string_view plistName) const {
    // Goes from property-list name to connector to program name, so a name read from the registry
    // file can only lead to a program of a known connector inside programFolder_. A connector
    // without a program name is passed over.
    for (const ConnectorDescriptor& descriptor : ConnectorDescriptor::all()) {
        if (descriptor.launchAgentPlistName == plistName) {
            if (auto name = OrvellIdentity::programName(descriptor.bundleIdentifier)) {
                return programFolder_ / std::string(*name);
            }
        }
    }
    return std::nullopt;
}

LoginItemStatus SupervisedLoginItems::status(std::string_view plistName) const {
    const std::optional<std::filesystem::path> program = programFor(plistName);
    // A missing program outweighs registration: a name still on the list then answers notFound,
    // not enabled.
    if (!program || !isExecutableFile(*program)) {
        return LoginItemStatus::notFound;
    }
    return isRegistered(plistName) ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

bool SupervisedLoginItems::isRegistered(std::string_view plistName) const {
    return std::binary_search(registered_.begin(), registered_.end(), plistName);
}

std::vector<std::string> SupervisedLoginItems::registeredNames() const {
    return registered_;
}

std::optional<pid_t> SupervisedLoginItems::runningProcess(std::string_view plistName) const {
    auto found = agents_.find(plistName);
    if (found == agents_.end() || found->second->pid < 0) {
        return std::nullopt;
    }
    return found->second->pid;
}

// Finds or creates the record. Each record is allocated on its own, so a reference to it stays
// valid when others are added.
SupervisedLoginItems::Agent& SupervisedLoginItems::agent(const std::string& plistName) {
    auto [it, inserted] = agents_.try_emplace(plistName);
    if (inserted) {
        it->second = std::make_unique<Agent>();
        it->second->plistName = plistName;
    }
    return *it->second;
}

// Turns any failure into LoginItemError. Callers save a changed copy first and replace registered_
// only afterwards, so after a failed save the list in memory is as before.
void SupervisedLoginItems::saveRegistry(const std::vector<std::string>& names) {
    try {
        const std::string text = encodeJson(LoginItemRegistry{names}, {.pretty = true}) + "\n";
        AtomicFileWriter::writeFile(registryFile_, text, {.fileMode = 0600, .folderMode = 0700});
    } catch (const std::exception& error) {
        throw LoginItemError(std::string("The login items couldn't be saved: ") + error.what());
    }
}

void SupervisedLoginItems::registerItem(std::string_view plistName) {
    const std::optional<std::filesystem::path> program = programFor(plistName);
    if (!program || !isExecutableFile(*program)) {
        return;  // nothing to register: the status stays notFound
    }
    const std::string name(plistName);
    if (!isRegistered(name)) {
        std::vector<std::string> names = registered_;
        // Inserts at the sorted position, which the binary search in isRegistered needs.
        names.insert(std::upper_bound(names.begin(), names.end(), name), name);
        saveRegistry(names);
        registered_ = std::move(names);
    }
    Agent& entry = agent(name);
    // After stopAll the name is still saved, but its launch is left to the next startRegistered.
    if (quitting_ || entry.pid >= 0 || entry.retryTimer.isPending()) {
        return;
    }
    entry.nextDelay = kFirstRetryDelay;
    try {
        launch(entry);
    } catch (const LoginItemError&) {
        // The registration stands although the launch failed: a retry is set up first, then the
        // caller gets the error.
        scheduleRetry(entry);
        throw;
    }
}

void SupervisedLoginItems::unregisterItem(std::string_view plistName) {
    const std::string name(plistName);
    if (isRegistered(name)) {
        std::vector<std::string> names = registered_;
        names.erase(std::lower_bound(names.begin(), names.end(), name));
        // If this throws, the agent stays registered and keeps running, because the stop comes
        // later.
        saveRegistry(names);
        registered_ = std::move(names);
    }
    // Runs even when the name was not registered, so a leftover process or pending retry is ended
    // as well.
    if (auto found = agents_.find(name); found != agents_.end()) {
        found->second->retryTimer.cancel();
        beginStop(*found->second);
    }
}

Task<void> SupervisedLoginItems::restart(std::string plistName) {
    const std::optional<std::filesystem::path> program = programFor(plistName);
    if (quitting_ || !isRegistered(plistName) || !program || !isExecutableFile(*program)) {
        co_return;  // as a restart of an agent the system doesn't run: nothing happens
    }
    // Kept by the task: it may resume after the owner is gone, and then must do nothing.
    const std::shared_ptr<ExitLink> link = link_;
    Agent& entry = agent(plistName);
    entry.retryTimer.cancel();
    if (entry.pid >= 0) {
        OneShot<bool> exited;
        // Added before the stop begins, so the exit that follows is sure to find this waiter.
        entry.exitWaiters.push_back(exited);
        beginStop(entry);
        co_await exited;
        // Must precede any use of a member, since the object may have been destroyed during the
        // wait.
        if (link->owner == nullptr) {
            co_return;
        }
    }
    // Everything is checked afresh after the wait: the agent may have been unregistered, or a
    // second restart waiting for the same exit may already have launched it, which shows as a pid
    // of 0 or more.
    Agent& again = agent(plistName);
    if (quitting_ || !isRegistered(plistName) || again.pid >= 0) {
        co_return;
    }
    again.nextDelay = kFirstRetryDelay;
    try {
        launch(again);
    } catch (const LoginItemError&) {
        scheduleRetry(again);
        throw;
    }
}

void SupervisedLoginItems::startRegistered() {
    // Lifts the block stopAll set, so launches and retries work again.
    quitting_ = false;
    for (const std::string& name : registered_) {
        const std::optional<std::filesystem::path> program = programFor(name);
        if (!program || !isExecutableFile(*program)) {
            continue;
        }
        Agent& entry = agent(name);
        // Running agents and those with a retry pending are passed over, so a second call starts
        // nothing twice.
        if (entry.pid < 0 && !entry.retryTimer.isPending()) {
            entry.nextDelay = kFirstRetryDelay;
            // A failed launch becomes a retry instead of an exception, so the remaining agents
            // still get their turn.
            launchOrRetry(entry);
        }
    }
}

// Expects that no process of this agent is running, since pid is overwritten. On failure it throws
// and leaves the record unchanged, so the caller can schedule a retry.
void SupervisedLoginItems::launch(Agent& entry) {
    const std::optional<std::filesystem::path> program = programFor(entry.plistName);
    if (!program) {
        throw LoginItemError("No connector has the login item " + entry.plistName + ".");
    }
    const auto [pid, error] = spawnAgent(*program);
    if (pid < 0) {
        throw LoginItemError(program->filename().string() +
                             " couldn't be started: " + std::strerror(error) + ".");
    }
    // The child has not been reaped, so its id can't have passed to another process, even if it
    // has already ended.
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        // Saved at once, because kill and waitpid may change errno.
        const int openError = errno;
        ::kill(pid, SIGKILL);
        // Without a descriptor its exit would go unnoticed, so the new process is killed and
        // reaped rather than left running.
        reapBlocking(pid);
        throw LoginItemError(program->filename().string() +
                             " couldn't be watched: " + std::strerror(openError) + ".");
    }
    entry.pid = pid;
    // Tells this run's exit notice and kill timer from those of earlier runs.
    entry.generation += 1;
    entry.startedAt = loop_.now();
    entry.stopping = false;
    link_->watch(pidfd, entry.plistName, entry.generation);
}

void SupervisedLoginItems::launchOrRetry(Agent& entry) {
    try {
        launch(entry);
    } catch (const LoginItemError&) {
        scheduleRetry(entry);
    }
}

void SupervisedLoginItems::scheduleRetry(Agent& entry) {
    const MainLoop::Duration delay = entry.nextDelay;
    // Doubles up to the limit: with a first delay of 1 s and a limit of 10 s, the waits would be
    // 1, 2, 4, 8, 10 and 10 s.
    entry.nextDelay = std::min<MainLoop::Duration>(delay * 2, kLongestRetryDelay);
    entry.retryTimer = loop_.after(delay, [this, name = entry.plistName] {
        Agent& due = agent(name);
        // The state is checked when the timer fires, since the agent may have been started or
        // unregistered during the delay.
        if (!quitting_ && due.pid < 0 && isRegistered(name)) {
            launchOrRetry(due);
        }
    });
}

void SupervisedLoginItems::beginStop(Agent& entry) {
    if (entry.pid < 0) {
        return;
    }
    entry.stopping = true;
    ::kill(entry.pid, SIGTERM);
    entry.killTimer =
        loop_.after(kStopGrace, [this, name = entry.plistName, generation = entry.generation] {
            Agent& due = agent(name);
            // If run 3 was asked to stop and run 4 is already up, the generations differ and run 4
            // is spared.
            if (due.pid >= 0 && due.generation == generation) {
                ::kill(due.pid, SIGKILL);
            }
        });
}

void SupervisedLoginItems::processExited(const std::string& plistName, std::uint64_t generation) {
    auto found = agents_.find(plistName);
    if (found == agents_.end()) {
        return;
    }
    Agent& entry = *found->second;
    if (entry.pid < 0 || entry.generation != generation) {
        return;  // a run that stopAll already reaped
    }
    reapBlocking(entry.pid);  // it has ended: this does not wait
    // Cleared before the waiters are woken, because a resumed restart launches only when it sees
    // no running process.
    entry.pid = -1;
    entry.killTimer.cancel();
    // Read before the flag is reset; it decides below whether the agent comes back.
    const bool expected = entry.stopping;
    entry.stopping = false;
    // The list is emptied first, so a waiter that is added while these are resolved doesn't
    // disturb the loop.
    for (OneShot<bool>& waiter : std::exchange(entry.exitWaiters, {})) {
        waiter.resolve(true);
    }
    if (expected || quitting_ || !isRegistered(plistName)) {
        return;
    }
    // A run of at least kHealthyRun starts the delays over; an agent that keeps ending sooner
    // waits longer each time.
    if (loop_.now() - entry.startedAt >= kHealthyRun) {
        entry.nextDelay = kFirstRetryDelay;
    }
    scheduleRetry(entry);
}

void SupervisedLoginItems::stopAll() {
    // Set first, so that no retry, registration or resumed restart launches an agent from here on.
    quitting_ = true;
    struct Stopping {
        Agent* agent;
        int pidfd;
    };
    std::vector<Stopping> stopping;
    for (auto& [name, entry] : agents_) {
        entry->retryTimer.cancel();
        entry->killTimer.cancel();
        if (entry->pid >= 0) {
            ::kill(entry->pid, SIGTERM);
            // The descriptor from the launch belongs to the I/O thread, so a second one is opened.
            // If that fails it is -1, and the agent is killed below without a grace time.
            stopping.push_back({entry.get(), pidfdOpen(entry->pid)});
        }
    }
    // Wait for them together, up to the grace time, then kill the rest.
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    // All agents share one deadline: however many there are, this loop takes about kStopGrace at
    // most, since time spent on one is taken from the rest.
    for (Stopping& s : stopping) {
        while (s.pidfd >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast drops fractions, so less than 1 ms left counts as none.
            if (left.count() <= 0) {
                break;
            }
            pollfd one{s.pidfd, POLLIN, 0};
            const int ready = ::poll(&one, 1, static_cast<int>(left.count()));
            // An interrupted poll goes round again with the time that remains; any other error
            // gives up on this agent's wait.
            if (ready > 0 || (ready < 0 && errno != EINTR)) {
                break;
            }
        }
    }
    for (Stopping& s : stopping) {
        pollfd one{s.pidfd, POLLIN, 0};
        // A zero timeout only asks whether the process has ended. Until it is reaped below, its id
        // still belongs to it, so the signal can't hit another process.
        if (s.pidfd < 0 || ::poll(&one, 1, 0) <= 0) {
            ::kill(s.agent->pid, SIGKILL);
        }
        reapBlocking(s.agent->pid);
        if (s.pidfd >= 0) {
            ::close(s.pidfd);
        }
        // The I/O thread's notice for this run may still arrive; processExited then finds pid -1,
        // or a newer generation, and ignores it.
        s.agent->pid = -1;
        s.agent->stopping = false;
        // Wakes restarts still waiting for an exit, which would otherwise stay suspended, as
        // processExited no longer serves this run.
        for (OneShot<bool>& waiter : std::exchange(s.agent->exitWaiters, {})) {
            waiter.resolve(true);
        }
    }
}

}  // namespace orvell
