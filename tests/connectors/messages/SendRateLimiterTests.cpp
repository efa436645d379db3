/*
 * Pins down when SendRateLimiter lets an agent send, by recording send times and asking for a
 * verdict at one fixed instant. Recording builds a history per agent and may pause it, the checks
 * read that history without changing it, and resuming lifts a pause but keeps the times. Refusals
 * are compared as JSON, so both the error code and the sentence shown must match, while nullopt
 * means the send may go ahead. Many cases come in pairs one millisecond apart, which fixes on
 * which side of a window's edge a time falls.
 */
#include "connectors/messages/SendRateLimiter.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/JsonFixtures.hpp"

namespace orvell::messages {
namespace {

// A fixed instant in milliseconds keeps the window edges exact and independent of the real clock.
constexpr std::int64_t kNow = 1'700'000'000'000;

// A larger argument is an earlier time: ago(10) is ten milliseconds before kNow.
WallTime ago(std::int64_t milliseconds) {
    return wallTime(kNow - milliseconds);
}

// Keeps "no error" as nullopt, so an allowed send cannot be mistaken for a refusal with an empty
// text.
std::optional<std::string> failureText(const std::optional<ConnectorError>& error) {
    if (!error) {
        return std::nullopt;
    }
    return encodeJson(error->failure());
}

std::string rateLimited(const std::string& text) {
    return encodeJson(ConnectorFailure{ConnectorErrorCode::rateLimited, text});
}

// A limiter whose agent "a" sent at each of the given times before kNow, without pausing.
SendRateLimiter sentAgo(std::initializer_list<std::int64_t> agos) {
    SendRateLimiter limiter;
    // Offsets are given oldest first, because recording a send also drops times that lie a day or
    // more before it.
    for (const std::int64_t a : agos) {
        limiter.record("a", "App", ago(a), false);
    }
    return limiter;
}

// A send counts while it is younger than the window. With a limit of 3, sends 3,599,999, 1,000 and
// 10 ms ago make three and are refused; move the oldest to 3,600,000 ms and only two count, so the
// next may go.
TEST(SendRateLimiterTest, CheckCountsWindowsToTheirExactEdges) {
    const std::string hourly3 = rateLimited("This app has sent its 3 messages for this hour.");
    const std::string daily2 = rateLimited("This app has sent its 2 messages for today.");
    struct Case {
        const char* name;
        SendRateLimiter limiter;
        std::optional<std::int64_t> perHour, perDay;
        std::optional<std::string> failure;
    };
    // When both limits are reached, the hour's sentence wins. A limit of 0 or less gives an agent
    // without history the general "may not send" text, while an agent with an entry gets the
    // counted text, even if its only send is 25 hours old (90,000,000 ms) and none counts today.
    const Case cases[] = {
        {"hour: oldest 3,599,999 ms ago", sentAgo({3'599'999, 1'000, 10}), 3, std::nullopt,
         hourly3},
        {"hour: oldest 3,600,000 ms ago", sentAgo({3'600'000, 1'000, 10}), 3, std::nullopt,
         std::nullopt},
        {"hour: no limit", sentAgo({3'599'999, 1'000, 10}), std::nullopt, std::nullopt,
         std::nullopt},
        {"day: oldest 86,399,999 ms ago", sentAgo({86'399'999, 10}), std::nullopt, 2, daily2},
        {"day: oldest 86,400,000 ms ago", sentAgo({86'400'000, 10}), std::nullopt, 2, std::nullopt},
        {"hour before day", sentAgo({3'000, 10}), 2, 2,
         rateLimited("This app has sent its 2 messages for this hour.")},
        {"no history, limits 0", SendRateLimiter{}, 0, 40,
         rateLimited("This app may not send messages right now.")},
        {"no history, negative day", SendRateLimiter{}, std::nullopt, -1,
         rateLimited("This app may not send messages right now.")},
        {"no history, limits 1", SendRateLimiter{}, 1, 1, std::nullopt},
        {"history a day old, day limit 0", sentAgo({90'000'000}), std::nullopt, 0,
         rateLimited("This app has sent its 0 messages for today.")},
        {"history, hour limit 0", sentAgo({90'000'000}), 0, 0,
         rateLimited("This app has sent its 0 messages for this hour.")},
        {"huge limits", sentAgo({10, 20}), std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max(), std::nullopt},
    };
    for (const Case& c : cases) {
        // The copy lets the comparison below catch a check that prunes old times or adds an entry
        // for an unknown agent.
        const SendRateLimiter before = c.limiter;
        EXPECT_EQ(failureText(c.limiter.check("a", c.perHour, c.perDay, wallTime(kNow))), c.failure)
            << c.name;
        EXPECT_TRUE(c.limiter == before) << c.name << ": check changes nothing";
    }
}

// The fifth send pauses if the first of the five is less than 60,000 ms older: 59,999 pauses,
// 60,000 does not. Only the record that starts the pause answers true; a sixth send is still
// recorded but answers false.
TEST(SendRateLimiterTest, FifthSendWithinAMinutePausesOnceAndKeepsTheFirstPauseTime) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> agos;  // the sends, oldest first
        bool pausesOnBurst;
        // Needs one entry per send, as it is indexed alongside agos.
        std::vector<bool> paused;  // what each record answers
    };
    const Case cases[] = {
        {"first of five 59,999 ms before the fifth",
         {59'999, 40'000, 30'000, 20'000, 0},
         true,
         {false, false, false, false, true}},
        {"first of five 60,000 ms before the fifth",
         {60'000, 40'000, 30'000, 20'000, 0},
         true,
         {false, false, false, false, false}},
        {"a sixth keeps the pause",
         {50, 40, 30, 20, 10, 0},
         true,
         {false, false, false, false, true, false}},
        {"rules that never pause",
         {50, 40, 30, 20, 10, 0},
         false,
         {false, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendRateLimiter limiter;
        std::optional<std::int64_t> firstPause;
        for (std::size_t i = 0; i < c.agos.size(); ++i) {
            const bool paused = limiter.record("a", "App", ago(c.agos[i]), c.pausesOnBurst);
            EXPECT_EQ(paused, c.paused[i]) << "send " << i + 1;
            if (paused && !firstPause) {
                // The pause carries the time of the send that caused it, not the time of a later
                // check.
                firstPause = kNow - c.agos[i];
            }
        }
        // Without a pause both sides are nullopt, so the cases that never pause are covered too.
        EXPECT_EQ(limiter.agents().at("a").pausedAtMilliseconds, firstPause);
        if (firstPause) {
            // No hour or day limit is passed, so the refusal can come only from the pause.
            EXPECT_EQ(failureText(limiter.check("a", std::nullopt, std::nullopt, wallTime(kNow))),
                      rateLimited("Sending is paused for this app after 5 messages in a minute. "
                                  "The person can resume it from Orvell on their Mac."));
        }
    }
}

TEST(SendRateLimiterTest, ResumeThenANewBurstPausesAgain) {
    SendRateLimiter limiter;
    // The fifth of these sends, at 5 ms before kNow, starts the pause.
    for (const std::int64_t a : {40, 30, 20, 10, 5}) {
        limiter.record("a", "App", ago(a), true);
    }
    ASSERT_EQ(limiter.pausedAgents().size(), 1u);
    limiter.resume("a");
    // Resuming an agent without an entry must do nothing; the agent count at the end confirms it.
    limiter.resume("never recorded");
    EXPECT_TRUE(limiter.pausedAgents().empty());
    EXPECT_EQ(limiter.agents().at("a").sentAtMilliseconds.size(), 5u) << "send times stay";
    EXPECT_EQ(limiter.check("a", std::nullopt, std::nullopt, wallTime(kNow)), std::nullopt);
    // Four earlier sends still lie within the minute: the next one pauses again, at its own time.
    EXPECT_TRUE(limiter.record("a", "App", wallTime(kNow), true));
    // The pause time is kNow, that of the new send, so nothing of the lifted pause at kNow - 5
    // remains.
    EXPECT_EQ(limiter.pausedAgents(), (std::vector<PausedAgent>{{"a", "App", kNow}}));
    EXPECT_EQ(limiter.agents().size(), 1u) << "resuming an unknown app makes no entry";
}

TEST(SendRateLimiterTest, PausedAgentsComeEarliestPauseFirst) {
    SendRateLimiter limiter;
    // Sends five messages one millisecond apart, the last exactly at `end`, so `end` is also the
    // expected pause time.
    const auto burst = [&](const std::string& id, const std::string& name, std::int64_t end) {
        for (int i = 4; i >= 0; --i) {
            limiter.record(id, name, wallTime(end - i), true);
        }
    };
    // The later pause gets the alphabetically first id and is recorded first, so neither id order
    // nor recording order could give the expected list by chance.
    burst("a-late", "Late", kNow);
    burst("b-early", "Early", kNow - 1'000);
    // A single send starts no pause, so this agent has an entry but must not be listed.
    limiter.record("c-calm", "Calm", wallTime(kNow), true);
    EXPECT_EQ(limiter.pausedAgents(), (std::vector<PausedAgent>{{"b-early", "Early", kNow - 1'000},
                                                                {"a-late", "Late", kNow}}));
}

TEST(SendRateLimiterTest, RecordKeepsOnlyTheLastDay) {
    // Counted from the latest send: a time exactly a day before it goes.
    SendRateLimiter limiter = sentAgo({90'000'000, 86'400'000, 86'399'999, 0});
    // The send at kNow removes the times 90,000,000 and 86,400,000 ms before it; 86,399,999 is one
    // millisecond short of a day and stays.
    EXPECT_EQ(limiter.agents().at("a").sentAtMilliseconds,
              (std::vector<std::int64_t>{kNow - 86'399'999, kNow}));
    // Here the latest send is at kNow - 5, so the older one lies only 86,399,995 ms before it and
    // is kept, although it is a full day before kNow.
    limiter = sentAgo({86'400'000, 5});
    EXPECT_EQ(limiter.agents().at("a").sentAtMilliseconds.size(), 2u);
}

TEST(SendRateLimiterTest, NewPeopleLimits) {
    const std::string daily2 = rateLimited("This app has texted its 2 new people for today.");
    const std::string notAllowed =
        encodeJson(ConnectorFailure{ConnectorErrorCode::sendNotAllowed,
                                    "This app may not text people the person has no chat with."});
    SendRateLimiter twoToday;
    twoToday.recordNewPerson("a", "App", ago(86'399'999));
    twoToday.recordNewPerson("a", "App", ago(10));
    // The second call drops the first time, which is exactly a day older, so one new person is
    // left to count.
    SendRateLimiter oneToday;
    oneToday.recordNewPerson("a", "App", ago(86'400'000));
    oneToday.recordNewPerson("a", "App", ago(0));
    // This agent has an entry but no list of new-people times at all, which must count as zero.
    SendRateLimiter sendsOnly = SendRateLimiter{};
    sendsOnly.record("a", "App", ago(10), false);

    struct Case {
        const char* name;
        // A reference, so the limiters above have to outlive the table of cases.
        const SendRateLimiter& limiter;
        std::optional<std::int64_t> perDay;
        std::optional<std::string> failure;
    };
    const SendRateLimiter empty;
    // A limit of 0 or less means texting new people is not allowed at all. It gives sendNotAllowed
    // instead of rateLimited, whatever the history holds. For positive limits the count is
    // compared: two today are refused at 2 and allowed at 3.
    const Case cases[] = {
        {"no limit, no entry", empty, std::nullopt, std::nullopt},
        {"no limit, two today", twoToday, std::nullopt, std::nullopt},
        {"limit 0", empty, 0, notAllowed},
        {"negative limit", twoToday, -3, notAllowed},
        {"two today, limit 2", twoToday, 2, daily2},
        {"two today, limit 3", twoToday, 3, std::nullopt},
        {"one a day old, limit 2", oneToday, 2, std::nullopt},
        {"entry without new-people times", sendsOnly, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureText(c.limiter.checkNewPerson("a", c.perDay, wallTime(kNow))), c.failure)
            << c.name;
    }
    EXPECT_EQ(oneToday.agents().at("a").newPeopleAtMilliseconds, (std::vector<std::int64_t>{kNow}))
        << "times a day old are dropped when recording";
}

// recordNewPerson sets the name only when it creates the entry, while record replaces it with each
// send. So "Second" is ignored and "Third" is taken over.
TEST(SendRateLimiterTest, NamesComeFromSendsNotFromNewPeople) {
    SendRateLimiter limiter;
    limiter.recordNewPerson("a", "First", ago(30));
    EXPECT_EQ(limiter.agents().at("a").name, "First");
    limiter.recordNewPerson("a", "Second", ago(20));
    EXPECT_EQ(limiter.agents().at("a").name, "First");
    // Texting a new person does not count as a send by itself; the two histories are kept apart.
    EXPECT_TRUE(limiter.agents().at("a").sentAtMilliseconds.empty());
    limiter.record("a", "Third", ago(10), true);
    EXPECT_EQ(limiter.agents().at("a").name, "Third");
    EXPECT_EQ(limiter.agents().at("a").newPeopleAtMilliseconds->size(), 2u)
        << "a send leaves the new-people times alone";
}

TEST(SendRateLimiterTest, JsonForm) {
    SendRateLimiter limiter;
    limiter.record("a", "App", wallTime(1'000), false);
    // A copy, so `limiter` keeps its single send and serves as the expected value for the short
    // form.
    SendRateLimiter withEverything = limiter;
    // With the send at 1,000 these make five within a minute, so the pause falls on 1,004. The
    // first send was recorded without pausing but still counts towards the burst.
    for (const std::int64_t t : {1'001, 1'002, 1'003, 1'004}) {
        withEverything.record("a", "App", wallTime(t), true);
    }
    // The entry already exists, so the name "Other" must not show up in the JSON.
    withEverything.recordNewPerson("a", "Other", wallTime(1'005));
    // Members without a value are left out when writing, while reading takes null as absent. The
    // name and send times are required, and a failure names the full path down to the array index.
    // Times must be whole numbers, so 1.5 is refused.
    runJsonCases({
        exactRoundTrip<SendRateLimiter>("empty", R"({"agents":{}})", SendRateLimiter{}),
        exactRoundTrip<SendRateLimiter>(
            "optional members left out",
            R"({"agents":{"a":{"name":"App","sentAtMilliseconds":[1000]}}})", limiter),
        exactRoundTrip<SendRateLimiter>(
            "every member",
            R"({"agents":{"a":{"name":"App","newPeopleAtMilliseconds":[1005],)"
            R"("pausedAtMilliseconds":1004,"sentAtMilliseconds":[1000,1001,1002,1003,1004]}}})",
            withEverything),
        readsAs<SendRateLimiter>("null optional members",
                                 R"({"agents":{"a":{"name":"App","sentAtMilliseconds":[1000],)"
                                 R"("pausedAtMilliseconds":null,"newPeopleAtMilliseconds":null}}})",
                                 limiter),
        readFails<SendRateLimiter>("no agents", "{}", "agents"),
        readFails<SendRateLimiter>("no name", R"({"agents":{"a":{"sentAtMilliseconds":[]}}})",
                                   "agents.a.name"),
        readFails<SendRateLimiter>("no send times", R"({"agents":{"a":{"name":"App"}}})",
                                   "agents.a.sentAtMilliseconds"),
        readFails<SendRateLimiter>("fraction",
                                   R"({"agents":{"a":{"name":"A","sentAtMilliseconds":[1.5]}}})",
                                   "agents.a.sentAtMilliseconds[0]"),
    });
}

TEST(SendRateLimiterTest, DamagedTimesAtTheEndsNeitherOverflowNorCount) {
    // These are the smallest and largest 64-bit values. Subtracting such a stamp from the current
    // time can overflow, which is undefined for signed integers in C++, so the windows have to be
    // worked out without it.
    const auto limiter = decodeJson<SendRateLimiter>(
        R"({"agents":{"a":{"name":"A","sentAtMilliseconds":[-9223372036854775808,)"
        R"(9223372036854775807],"newPeopleAtMilliseconds":[-9223372036854775808]}}})");
    // The far-future stamp counts in every window; the far-past one in none.
    EXPECT_EQ(failureText(limiter.check("a", 1, std::nullopt, wallTime(kNow))),
              rateLimited("This app has sent its 1 messages for this hour."));
    // Only one of the two stamps counts, and 1 is below 2. If the far-past one counted as well,
    // this would be refused.
    EXPECT_EQ(limiter.check("a", 2, 2, wallTime(kNow)), std::nullopt);
    EXPECT_EQ(limiter.checkNewPerson("a", 1, wallTime(kNow)), std::nullopt);
}

}  // namespace
}  // namespace orvell::messages
