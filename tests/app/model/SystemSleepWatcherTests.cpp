/*
 * Checks that a watcher for system sleep gives one answer to each message that needs one, since
 * the system waits for it before sleeping. A fake stands for the system: it sends messages with a
 * number and records each answer as a root port and that number. Time comes from a loop moved by
 * hand, so the 2 second limit is tested without waiting. The watcher has to be started before a
 * message is sent, and the model's callback receives an action that it may call late, twice or not
 * at all.
 */
#include "app/model/SystemSleepWatcher.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/logging/Logger.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeSleepNotifications.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeSleepNotifications;
using Answer = FakeSleepNotifications::Answer;

// The order of the members matters: the watcher is built from the loop and the fake system, so
// both stand above it and are destroyed after it.
struct Fixture {
    ManualLoop loop;
    std::shared_ptr<FakeSleepNotifications> system = std::make_shared<FakeSleepNotifications>();
    SystemSleepWatcher watcher{loop, system};
    std::vector<SystemSleepWatcher::AllowSleep> allows;

    // The model's side: keeps every allow action it is given.
    void modelKeepsAllows() {
        // The callback keeps a pointer to this fixture, so the fixture must stay where it was
        // made.
        watcher.onWillSleep = [this](SystemSleepWatcher::AllowSleep allow) {
            allows.push_back(std::move(allow));
        };
    }
};

TEST(SystemSleepWatcherTest, EveryWillSleepGetsExactlyOneAnswer) {
    struct Case {
        const char* name;
        bool withCallback;
        // When the model calls allow (each entry one call), from the message's arrival.
        std::vector<std::chrono::milliseconds> modelAllows;
        // When the system is answered.
        std::chrono::milliseconds answeredAt;
    };
    // The earlier of the model's first call and the 2 s limit decides. Calls at 100 and 200 ms
    // answer at 100, while a call at 2500 ms comes after the watcher's own answer at 2000 and
    // changes nothing.
    const std::vector<Case> cases = {
        {"no callback: answered at once", false, {}, 0ms},
        {"the model answers at 1.5 s", true, {1500ms}, 1500ms},
        {"the model never answers: answered at 2 s", true, {}, 2000ms},
        {"the model answers twice", true, {100ms, 200ms}, 100ms},
        {"the model answers late, after the watcher did", true, {2500ms}, 2000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.withCallback) {
            f.modelKeepsAllows();
        }
        f.watcher.start();
        const auto arrival = f.loop.now();
        std::optional<std::chrono::milliseconds> answeredAt;
        // Keeps the time of the first answer only. It also runs straight after the message is
        // sent, so an answer given at once is noted as 0 ms.
        auto noteAnswer = [&] {
            if (!answeredAt && !f.system->answers.empty()) {
                answeredAt =
                    std::chrono::duration_cast<std::chrono::milliseconds>(f.loop.now() - arrival);
            }
        };
        f.system->send(PowerMessage::systemWillSleep, 4242);
        noteAnswer();
        // Steps of 100 ms, the model's calls at their moments.
        for (auto at = 0ms; at <= 3000ms; at += 100ms) {
            f.loop.advanceTo(arrival + at);
            for (const auto call : c.modelAllows) {
                if (call == at) {
                    ASSERT_EQ(f.allows.size(), 1u);
                    f.allows.front()();
                }
            }
            noteAnswer();
        }
        // Comparing the whole list shows that there was one answer and that it carries the fake's
        // root port 77 and the number of the message.
        EXPECT_EQ(f.system->answers, (std::vector<Answer>{{77, 4242}}));
        EXPECT_EQ(answeredAt, c.answeredAt);
    }
}

TEST(SystemSleepWatcherTest, TwoWillSleepMessagesAreAnsweredWithTheirOwnNumbers) {
    Fixture f;
    f.modelKeepsAllows();
    f.watcher.start();
    f.system->send(PowerMessage::systemWillSleep, 1);
    f.system->send(PowerMessage::systemWillSleep, 2);
    ASSERT_EQ(f.allows.size(), 2u);
    // The second message is answered right away and the first is left to its limit, so 2 comes
    // before 1. Each pending answer has to keep its own number for this.
    f.allows[1]();
    f.loop.advance(2s);
    EXPECT_EQ(f.system->answers, (std::vector<Answer>{{77, 2}, {77, 1}}));
}

TEST(SystemSleepWatcherTest, CanSleepIsAllowedAtOnceAndOtherMessagesAreIgnored) {
    Fixture f;
    int calls = 0;
    f.watcher.onWillSleep = [&](SystemSleepWatcher::AllowSleep) { ++calls; };
    f.watcher.start();
    f.system->send(PowerMessage::canSystemSleep, 9);
    EXPECT_EQ(f.system->answers, (std::vector<Answer>{{77, 9}}));

    for (const PowerMessage ignored :
         {PowerMessage::systemWillNotSleep, PowerMessage::systemWillPowerOn,
          PowerMessage::systemHasPoweredOn}) {
        f.system->send(ignored, 10);
    }
    f.system->send(0x12345678u, 11);
    // Goes well past the 2 s limit, so an answer wrongly planned for an ignored message would show
    // up in the count.
    f.loop.advance(5s);
    EXPECT_EQ(f.system->answers.size(), 1u);
    EXPECT_EQ(calls, 0);
}

TEST(SystemSleepWatcherTest, RegistersOnceAndLogsAFailure) {
    {
        Fixture f;
        f.watcher.start();
        // A second start must not register again, or messages could arrive twice.
        f.watcher.start();
        EXPECT_EQ(f.system->registrations, 1);
        EXPECT_EQ(f.watcher.rootPort(), 77u);
    }
    {
        ScopedLogCapture capture;
        Fixture f;
        // A root port of 0 stands for a failed registration; start then logs one error and does
        // not throw.
        f.system->rootPort = 0;
        f.watcher.start();
        EXPECT_EQ(f.watcher.rootPort(), 0u);
        ASSERT_EQ(capture.sink().entries().size(), 1u);
        const LogEntry entry = capture.sink().entries().front();
        EXPECT_EQ(entry.message, "Couldn't register for sleep notifications");
        EXPECT_EQ(entry.category, "power");
        EXPECT_EQ(entry.level, LogLevel::error);
    }
}

TEST(SystemSleepWatcherTest, AnAnswerPendingWhenTheWatcherGoesIsStillGiven) {
    ManualLoop loop;
    auto system = std::make_shared<FakeSleepNotifications>();
    // Lives outside the block, so the model still holds the action after the watcher has been
    // destroyed.
    SystemSleepWatcher::AllowSleep kept;
    {
        SystemSleepWatcher watcher(loop, system);
        watcher.onWillSleep = [&](SystemSleepWatcher::AllowSleep allow) { kept = allow; };
        watcher.start();
        system->send(PowerMessage::systemWillSleep, 5);
    }
    // Messages after the watcher is gone reach nothing.
    system->send(PowerMessage::systemWillSleep, 6);
    // The limit passes with no watcher left, and then the model uses its action. Together they
    // must leave one answer for message 5 and none for message 6.
    loop.advance(2s);
    kept();
    EXPECT_EQ(system->answers, (std::vector<Answer>{{77, 5}}));
}

}  // namespace
}  // namespace orvell::app
