/*
 * Checks a value holder that calls its listeners when set stores a different value. The
 * Observation returned by observe keeps a listener registered, and cancelling or destroying it
 * ends the registration. The later tests change things from inside a listener: the listener list,
 * the value, and the Observable itself.
 */
#include "platform/runtime/Observable.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvell {
namespace {

TEST(ObservableTest, NotifiesOnlyWhenTheValueChanges) {
    Observable<std::string> status("offline");
    std::vector<std::string> seen;
    Observation watch = status.observe([&](const std::string& s) { seen.push_back(s); });
    // Setting an equal value returns false and notifies nobody. Registration does not report the
    // current value either, so offline is absent from seen.
    EXPECT_FALSE(status.set("offline"));
    EXPECT_TRUE(status.set("connecting"));
    EXPECT_FALSE(status.set("connecting"));
    EXPECT_TRUE(status.set("connected"));
    EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connected"}));
    EXPECT_EQ(status.get(), "connected");
}

TEST(ObservableTest, AnObservationEndsWithItsOwner) {
    Observable<int> value;
    int calls = 0;
    {
        Observation watch = value.observe([&](int) { ++calls; });
        value.set(1);
    }
    value.set(2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(value.listenerCount(), 0u);

    // Declared outside the inner block so that it outlives the Observable it was registered with.
    Observation outlives;
    {
        Observable<int> shortLived;
        outlives = shortLived.observe([&](int) { ++calls; });
    }
    outlives.cancel();  // the Observable is gone: nothing to do, nothing touched
}

TEST(ObservableTest, ListenersMayChangeTheListenerListDuringANotification) {
    Observable<int> value;
    std::vector<std::string> log;
    Observation second;
    Observation added;
    Observation first = value.observe([&](int v) {
        log.push_back("first " + std::to_string(v));
        // second is cancelled before its turn in the same notification, so it is skipped. The
        // listener added on the next line is not called for the value being announced, which
        // leaves one entry in the log.
        second.cancel();
        added = value.observe([&](int w) { log.push_back("added " + std::to_string(w)); });
    });
    second = value.observe([&](int v) { log.push_back("second " + std::to_string(v)); });
    value.set(1);
    EXPECT_EQ(log, (std::vector<std::string>{"first 1"}));
}

TEST(ObservableTest, ANestedSetSupersedesTheNotificationInProgress) {
    Observable<int> value;
    std::vector<std::string> log;
    Observation clamp = value.observe([&](int v) {
        log.push_back("clamp sees " + std::to_string(v));
        if (v > 10) {
            // With 50, the inner set runs a full notification for 10 before it returns; the outer
            // one then stops, so view does not see 50. The recursion ends because 10 fails the
            // test above.
            value.set(10);
        }
    });
    Observation view =
        value.observe([&](int v) { log.push_back("view sees " + std::to_string(v)); });
    value.set(50);
    EXPECT_EQ(log, (std::vector<std::string>{"clamp sees 50", "clamp sees 10", "view sees 10"}));
    EXPECT_EQ(value.get(), 10);
}

TEST(ObservableTest, DestroyingTheObservableFromAListenerEndsTheNotification) {
    auto value = std::make_unique<Observable<int>>();
    int laterCalls = 0;
    // The listener resets the pointer that owns the Observable, so the object is destroyed while
    // its own set is still on the stack. The remaining listener must not be called after that.
    Observation destroyer = value->observe([&](int) { value.reset(); });
    Observation later = value->observe([&](int) { ++laterCalls; });
    value->set(1);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(laterCalls, 0);
}

}  // namespace
}  // namespace orvell
