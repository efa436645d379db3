/*
 * Runs real agent processes under SupervisedLoginItems and checks that they are started,
 * restarted, stopped and remembered. The fixture installs a test agent under a connector's program
 * name, and the agent reports its starts through a FIFO that `nextStart` reads. Two clocks are in
 * play: retry and kill timers follow the ManualLoop, which moves only when a test advances it,
 * while process starts and exits take real time and are awaited by `nextStart` and `pumpUntil`.
 * Registrations live in a JSON file, so a second object on the same path shows what was kept.
 */
#include "platform/loginitems/SupervisedLoginItems.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "platform/runtime/Task.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryFolder;

// Signal 0 delivers nothing and only asks whether the pid exists. An ended child that hasn't been
// reaped still exists in this sense, so true means ended and reaped. Other errors, such as a lack
// of permission, don't count as gone.
bool processIsGone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class SupervisedLoginItemsTest : public ::testing::Test {
protected:
    // Only OrvellMessages is installed here; tests that need another agent add it, and one relies
    // on OrvellPhotos being absent. The FIFO is open before any agent can start, so no report is
    // missed.
    void SetUp() override {
        installAgent("OrvellMessages");
        ASSERT_EQ(::mkfifo((folder / "reports").c_str(), 0600), 0);
        // Read and write: the FIFO never reports an end while the test holds it.
        reports_ = ::open((folder / "reports").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reports_, 0);
        items = std::make_unique<SupervisedLoginItems>(loop, folder.path(),
                                                       folder / "config" / "login-items.json");
    }

    void TearDown() override {
        // Ends the agents while the FIFO is still open and the folder still there.
        items.reset();
        ::close(reports_);
    }

    void installAgent(const std::string& programName) {
        // The copy takes over the file's permissions, so it can be run. It throws when the name is
        // already taken.
        std::filesystem::copy_file(testing::programFolder() / "OrvellLoginItemTestAgent",
                                   folder / programName);
    }

    // A behaviour is switched by a marker file next to the agent. Removing one that isn't there is
    // no error.
    void setBehaviour(const std::string& name, bool on) {
        if (on) {
            std::ofstream(folder / name).put('\n');
        } else {
            std::filesystem::remove(folder / name);
        }
    }

    // The process id of the next start the agent reports; none when the guard passes first.
    std::optional<pid_t> nextStart(std::chrono::milliseconds guard = 20s) {
        // Measured on the real clock, because a real process has to start and write; the loop's
        // clock would stand still here.
        const auto deadline = std::chrono::steady_clock::now() + guard;
        for (;;) {
            // Looks in the buffer before reading: one read may bring the reports of two agents,
            // and the second is then kept for the next call.
            if (const auto end = buffered_.find('\n'); end != std::string::npos) {
                const std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                EXPECT_EQ(line.rfind("started ", 0), 0u) << line;
                // The prefix "started " is 8 characters long, so "started 4711" gives 4711.
                return static_cast<pid_t>(std::stol(line.substr(8)));
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            // Waits at most for the time that is left, so partial lines and empty reads can't
            // stretch the guard.
            pollfd one{reports_, POLLIN, 0};
            if (::poll(&one, 1, static_cast<int>(left.count())) > 0) {
                char buffer[256];
                const ssize_t n = ::read(reports_, buffer, sizeof buffer);
                if (n > 0) {
                    buffered_.append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
    }

    // Runs the loop's ready work until `done` holds: exit notices come from the I/O thread.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds guard = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + guard;
        // Real time passes here but the loop's clock doesn't, so no timer comes due while waiting;
        // `nextTimer` can be compared exactly afterwards.
        while (std::chrono::steady_clock::now() < deadline) {
            loop.runUntilIdle();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // The wait until the next timer, counted from the loop's present time; none when no timer is
    // set.
    std::optional<MainLoop::Duration> nextTimer() const {
        const auto due = loop.nextDue();
        return due ? std::optional(*due - loop.now()) : std::nullopt;
    }

    const std::string messages = ConnectorDescriptor::messages().launchAgentPlistName;
    TemporaryFolder folder;
    ManualLoop loop;
    std::unique_ptr<SupervisedLoginItems> items;

private:
    int reports_ = -1;
    std::string buffered_;
};

TEST_F(SupervisedLoginItemsTest, RegisteringStartsTheAgentAndTheRegistrationIsKept) {
    EXPECT_EQ(items->status(messages), LoginItemStatus::notRegistered);
    EXPECT_EQ(items->programFor(messages), folder / "OrvellMessages");

    items->registerItem(messages);
    EXPECT_EQ(items->status(messages), LoginItemStatus::enabled);
    const std::optional<pid_t> started = nextStart();
    ASSERT_TRUE(started);
    // The pid the agent reports about itself must be the one the supervisor keeps.
    EXPECT_EQ(items->runningProcess(messages), started);
    EXPECT_EQ(testing::permissionsOf(folder / "config" / "login-items.json"), 0600u);
    EXPECT_EQ(testing::permissionsOf(folder / "config"), 0700u);

    // Registering again starts nothing more.
    items->registerItem(messages);
    EXPECT_EQ(items->runningProcess(messages), started);

    // The next launch of the application finds the registration and starts the agent.
    items.reset();
    // Checked without pumping the loop: the destructor itself has to wait until the agent is gone.
    EXPECT_TRUE(processIsGone(*started));
    items = std::make_unique<SupervisedLoginItems>(loop, folder.path(),
                                                   folder / "config" / "login-items.json");
    EXPECT_EQ(items->registeredNames(), std::vector<std::string>{messages});
    // Construction reads the registrations but starts nothing; that is left to `startRegistered`.
    EXPECT_EQ(items->runningProcess(messages), std::nullopt);
    items->startRegistered();
    const std::optional<pid_t> again = nextStart();
    ASSERT_TRUE(again);
    EXPECT_EQ(items->runningProcess(messages), again);
}

TEST_F(SupervisedLoginItemsTest, AnExitIsFollowedByAStartAfterGrowingWaitsThatAHealthyRunResets) {
    setBehaviour("exit-at-once", true);
    items->registerItem(messages);
    ASSERT_TRUE(nextStart());
    for (const auto wait : {1s, 2s, 4s}) {
        // The timer is set when the exit is noticed, so that has to be awaited before the wait can
        // be checked.
        ASSERT_TRUE(pumpUntil([&] { return !items->runningProcess(messages); }));
        ASSERT_EQ(nextTimer(), std::optional<MainLoop::Duration>(wait));
        // Switched off before the third restart, so the run that follows the 4-second wait stays
        // up.
        if (wait == 4s) {
            setBehaviour("exit-at-once", false);
        }
        // One millisecond short of the wait nothing may have started; the last millisecond brings
        // the start.
        loop.advance(wait - 1ms);
        EXPECT_EQ(items->runningProcess(messages), std::nullopt) << "after " << wait.count();
        loop.advance(1ms);
        ASSERT_TRUE(nextStart()) << "after " << wait.count();
    }

    // This run lasts a minute, then ends unasked: the wait is back to one second.
    const pid_t healthy = *items->runningProcess(messages);
    loop.advance(60s);
    ASSERT_EQ(::kill(healthy, SIGKILL), 0);
    ASSERT_TRUE(pumpUntil([&] { return !items->runningProcess(messages); }));
    // After a run of 60 seconds the wait is 1 second again instead of growing on from 4.
    EXPECT_EQ(nextTimer(), std::optional<MainLoop::Duration>(1s));
    loop.advance(1s);
    EXPECT_TRUE(nextStart());
}

TEST_F(SupervisedLoginItemsTest, RestartKillsAnAgentThatIgnoresTermAfterFiveSecondsAndStartsIt) {
    setBehaviour("ignore-term", true);
    items->registerItem(messages);
    const std::optional<pid_t> first = nextStart();
    ASSERT_TRUE(first);
    // Affects the next start; the agent already running must go on ignoring the signal, as the
    // checks below show.
    setBehaviour("ignore-term", false);

    bool restarted = false;
    // The lambda captures nothing and gets its data as parameters. Parameters live in the
    // coroutine's frame, while captures would vanish with the temporary lambda at its first
    // suspension. `items` and `restarted` are references and must outlive the task.
    spawn(loop, [](SupervisedLoginItems& items, std::string name, bool& done) -> Task<void> {
        co_await items.restart(name);
        done = true;
    }(*items, messages, restarted));
    loop.runUntilIdle();
    // One millisecond before the limit the old process must still be the running one.
    loop.advance(5s - 1ms);
    EXPECT_FALSE(restarted);
    EXPECT_EQ(items->runningProcess(messages), first);
    EXPECT_FALSE(processIsGone(*first));

    loop.advance(1ms);
    // The kill is sent on the loop's clock, but the exit happens in real time, so it has to be
    // pumped for.
    ASSERT_TRUE(pumpUntil([&] { return restarted; }));
    const std::optional<pid_t> second = nextStart();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(items->runningProcess(messages), second);
    EXPECT_TRUE(processIsGone(*first));
    // The asked-for exit is not followed by a retry of its own.
    EXPECT_EQ(nextTimer(), std::nullopt);
}

TEST_F(SupervisedLoginItemsTest, RestartOfAnAgentThatHeedsTermStartsItWithoutWaiting) {
    items->registerItem(messages);
    const std::optional<pid_t> first = nextStart();
    ASSERT_TRUE(first);
    bool restarted = false;
    spawn(loop, [](SupervisedLoginItems& items, std::string name, bool& done) -> Task<void> {
        co_await items.restart(name);
        done = true;
    }(*items, messages, restarted));
    // The loop's clock is never advanced in this test, so the restart can't have come from the
    // five-second timer.
    ASSERT_TRUE(pumpUntil([&] { return restarted; }));
    const std::optional<pid_t> second = nextStart();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
}

TEST_F(SupervisedLoginItemsTest, UnregisteringStopsTheAgentAndForgetsIt) {
    items->registerItem(messages);
    const std::optional<pid_t> started = nextStart();
    ASSERT_TRUE(started);

    items->unregisterItem(messages);
    ASSERT_TRUE(pumpUntil([&] { return !items->runningProcess(messages); }));
    EXPECT_TRUE(processIsGone(*started));
    EXPECT_EQ(loop.pendingCount(), 0u) << "no retry, no kill timer left";
    EXPECT_EQ(items->status(messages), LoginItemStatus::notRegistered);
    EXPECT_TRUE(items->registeredNames().empty());

    // Reads the file afresh, which shows that the registration is gone from disk and not just from
    // memory.
    SupervisedLoginItems reread(loop, folder.path(), folder / "config" / "login-items.json");
    EXPECT_TRUE(reread.registeredNames().empty());
    EXPECT_EQ(reread.status(messages), LoginItemStatus::notRegistered);
}

TEST_F(SupervisedLoginItemsTest, AMissingProgramIsNotFoundAndIsNotRegistered) {
    const std::string photos = ConnectorDescriptor::photos().launchAgentPlistName;
    // One name belongs to a known connector whose program isn't installed, the other to no
    // connector at all. Both must read as not found, and trying to register them must leave no
    // trace.
    for (const std::string& name : {photos, std::string("com.example.Other.plist")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(items->status(name), LoginItemStatus::notFound);
        items->registerItem(name);
        EXPECT_EQ(items->status(name), LoginItemStatus::notFound);
        EXPECT_EQ(items->runningProcess(name), std::nullopt);
    }
    EXPECT_TRUE(items->registeredNames().empty());

    // A file that is there but can't be run is missing too.
    std::ofstream(folder / "OrvellPhotos") << "not a program";
    EXPECT_EQ(items->status(photos), LoginItemStatus::notFound);
}

TEST_F(SupervisedLoginItemsTest, QuittingStopsEveryAgentItStarted) {
    installAgent("OrvellNotes");
    const std::string notes = ConnectorDescriptor::notes().launchAgentPlistName;
    items->registerItem(messages);
    items->registerItem(notes);
    // The two reports may arrive in either order, so the pids aren't tied to names.
    const std::optional<pid_t> one = nextStart();
    const std::optional<pid_t> two = nextStart();
    ASSERT_TRUE(one && two);

    items.reset();
    for (const pid_t pid : {*one, *two}) {
        EXPECT_TRUE(processIsGone(pid)) << pid;
        // Reaped as well: no zombie is left behind.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    // Exit notices that arrive after the end find nothing to do.
    loop.runUntilIdle();
}

TEST_F(SupervisedLoginItemsTest, AnUnreadableRegistryReadsAsEmpty) {
    // Ended first, so that `reread` is the one object working with the file.
    items.reset();
    std::filesystem::create_directories(folder / "config");
    // Well-formed JSON whose value has the wrong type, a number where names are expected.
    std::ofstream(folder / "config" / "login-items.json") << "{\"registered\": 5}";
    SupervisedLoginItems reread(loop, folder.path(), folder / "config" / "login-items.json");
    EXPECT_TRUE(reread.registeredNames().empty());
    // The bad content must not block later use: a registration made on top of it is taken as
    // usual.
    reread.registerItem(messages);
    EXPECT_EQ(reread.registeredNames(), std::vector<std::string>{messages});
}

}  // namespace
}  // namespace orvell
