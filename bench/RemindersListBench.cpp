// list_reminders through the Reminders connector's `handle` over a task folder tree of 10,000
// reminders in 12 lists: a query that matches about 1 % of them, one that matches nothing and a
// due window, each with the parse cache dropped before every call (cold) and kept (warm). The
// floor, in the same run, walks the same folders, parses the same files with libical into plain
// structs, and filters, sorts and cuts them alike.
#include <dirent.h>
#include <libical/ical.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "connectors/reminders/ReminderText.hpp"
#include "connectors/reminders/RemindersConnector.hpp"
#include "connectors/reminders/VdirRemindersStore.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/process/ProcessStartup.hpp"

namespace orvell::reminders {
namespace {

namespace fs = std::filesystem;

constexpr int reminderCount = 10'000;
constexpr int listCount = 12;
// 2027-01-01T00:00:00Z and a 30-day window in it.
constexpr std::int64_t yearStart = 1'798'761'600'000;
// Day 90 of 2027 is 1 April, so the window runs up to 1 May. The LL matters: 90 days are
// 7,776,000,000 ms, more than an int holds.
constexpr std::int64_t windowStart = yearStart + 90LL * 86'400'000;
constexpr std::int64_t windowEnd = windowStart + 30LL * 86'400'000;

// One filter in two forms: `arguments` is the JSON the connector gets, while `query` and `window`
// drive the floor. Both must say the same, or the two sides do different work.
struct Query {
    const char* name;
    std::string arguments;
    std::string query;  // lower-case
    bool window;
};

// The benchmarks pick an entry by its index, so a new one also needs the ranges at BENCHMARK and
// the loop in main extended.
const Query queries[] = {
    {"query1pct", R"("query":"Zebra","limit":50)", "zebra", false},
    {"queryNone", R"("query":"no such words","limit":50)", "no such words", false},
    {"dueWindow",
     R"("dueAfterMilliseconds":)" + std::to_string(windowStart) + R"(,"dueBeforeMilliseconds":)" +
         std::to_string(windowEnd) + R"(,"limit":50)",
     "", true},
};

// Pads with a zero, as iCalendar dates and the folder names need: 3 gives "03", 11 gives "11".
std::string twoDigits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// Writes the folder tree to a temporary place, builds a connector over it and removes the tree
// when the process ends.
struct Fixture {
    Fixture() {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/orvell-reminders-bench-XXXXXX";
        place = ::mkdtemp(pattern);
        root = place / "calendars";
        const char* words[] = {"call", "buy", "send", "fix", "book", "plan", "read", "pay"};
        // All fields derive from i, so each run gets the same tree. For example, 107 goes to
        // list-11 as "fix item 107 zebra", open, with priority 7, due on 18 April at 15:00,
        // without a recurrence or an alarm.
        for (int i = 0; i < reminderCount; ++i) {
            const fs::path list = root / ("list-" + twoDigits(i % listCount));
            // The first 12 rounds each create one list, so a folder exists before a later reminder
            // is written to it.
            if (i < listCount) {
                fs::create_directories(list);
                std::ofstream(list / "displayname") << "List " << i;
            }
            // Each day gets 27 or 28 reminders. The window's 30 days get 28 each, and as 365 is a
            // multiple of 5, its 6 days divisible by 5 hold only completed ones. That leaves 24 ×
            // 28 = 672 open matches, cut to 50.
            const int day = i % 365;
            const LocalDateTime due = civilFromDays(daysFromCivil(2027, 1, 1) + day);
            // The word "zebra" falls on 7, 107, 207 and so on: 100 reminders. None is a multiple
            // of 5, so all are open and the limit of 50 takes effect.
            std::string text =
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\n"
                "BEGIN:VTODO\r\nUID:bench-" +
                std::to_string(i) +
                "\r\nDTSTAMP:20261201T100000Z\r\nCREATED:20261201T100000Z\r\n"
                "LAST-MODIFIED:20261201T100000Z\r\nSUMMARY:" +
                std::string(words[i % 8]) + " item " + std::to_string(i) +
                (i % 100 == 7 ? " zebra" : "") +
                "\r\nDESCRIPTION:Some notes about this task\\, kept short.\r\n"
                "DUE:" +
                std::to_string(due.year) + twoDigits(due.month) + twoDigits(due.day) + "T" +
                twoDigits(8 + i % 10) + "0000\r\n" + "PRIORITY:" + std::to_string(i % 10) + "\r\n" +
                (i % 5 == 0 ? "STATUS:COMPLETED\r\nCOMPLETED:20261215T090000Z\r\n"
                            : "STATUS:NEEDS-ACTION\r\n") +
                (i % 4 == 0 ? "RRULE:FREQ=WEEKLY;INTERVAL=2\r\n" : "") +
                (i % 3 == 0 ? "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:R\r\n"
                              "TRIGGER;RELATED=END:-PT15M\r\nEND:VALARM\r\n"
                            : "") +
                "END:VTODO\r\nEND:VCALENDAR\r\n";
            std::ofstream(list / ("bench-" + std::to_string(i) + ".ics"), std::ios::binary) << text;
        }
        // Grants access to the reminders in the same file the store is given below.
        StandInPermissions(place / "permissions.json")
            .set(StandInPermissions::key(PermissionKind::reminders), PermissionStatus::granted);

        VdirRemindersStoreOptions options;
        options.root = root;
        options.permissionsFile = place / "permissions.json";
        store = std::make_shared<VdirRemindersStore>(options);
        // The due times carry no zone. UTC here matches the floor, where libical counts such times
        // as UTC.
        connector = std::make_unique<RemindersConnector>(
            store, std::make_shared<RemindersStateStore>(std::nullopt), TimeZone::utc(),
            [] { return std::chrono::system_clock::now(); });
        // The agent id must be the one that frame() sends.
        connector->setPolicies(decodeJson<ConnectorPoliciesFrame<JSONValue>>(
            R"({"connector":"reminders","agents":[{"agentId":"app","name":"App",)"
            R"("access":"READ","rules":{"lists":{"mode":"ALL","listIds":[]}}}]})"));
    }
    // The overload with an error code does not throw, which a destructor must not do.
    ~Fixture() {
        std::error_code error;
        fs::remove_all(place, error);
    }

    // The arguments are pasted between the braces as text, so they must be bare members such as
    // "limit":50, without braces of their own.
    CallFrame frame(const std::string& arguments) const {
        return decodeJson<CallFrame>(
            R"({"id":"c1","connector":"reminders","tool":"list_reminders","arguments":{)" +
            arguments +
            R"(},"agent":{"agentId":"app","name":"App"},"deadlineMilliseconds":30000})");
    }

    fs::path place;
    fs::path root;
    std::shared_ptr<VdirRemindersStore> store;
    std::unique_ptr<RemindersConnector> connector;
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

// Stops the program on a failure, so a refused call cannot pass for a quick empty list.
std::size_t countListed(const ResultFrame& result) {
    const JSONObject* success = result.outcome.ifSuccess();
    if (success == nullptr) {
        std::fprintf(stderr, "list_reminders failed\n");
        std::abort();
    }
    return JSONValue(*success).decoded<ListRemindersResult>().reminders.size();
}

// The range argument is the index into `queries`. The frame is built once, before the loop.
void handleCalls(benchmark::State& state, bool cold) {
    Fixture& f = fixture();
    const Query& query = queries[state.range(0)];
    const CallFrame frame = f.frame(query.arguments);
    std::size_t listed = 0;
    for (auto _ : state) {
        if (cold) {
            // Runs within the timed loop, so a cold time includes dropping the cache.
            f.store->dropCache();
        }
        listed = countListed(f.connector->handle(frame));
    }
    // The floor's label has the same form, so the two counts can be compared by eye.
    state.SetLabel(std::string(query.name) + ", " + std::to_string(listed) + " listed");
}

void BM_HandleCold(benchmark::State& state) {
    handleCalls(state, true);
}
void BM_HandleWarm(benchmark::State& state) {
    handleCalls(state, false);
}

// ---- the floor ----

struct PlainTask {
    std::string title;
    std::string notes;
    bool completed = false;
    // Instants are in milliseconds since 1970, like the window's bounds.
    std::optional<std::int64_t> due;
    std::optional<std::int64_t> completion;
    std::optional<std::int64_t> creation;
};

// A null time becomes no value. Otherwise seconds become milliseconds: 20270418T150000 gives
// 1,808,060,400,000.
std::optional<std::int64_t> instantOf(icalproperty* property, icaltimetype time) {
    (void)property;
    if (icaltime_is_null_time(time)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(icaltime_as_timet(time)) * 1000;
}

// Gives no value both for text that does not parse and for a calendar without a VTODO. Only the
// first VTODO is read.
std::optional<PlainTask> parsePlain(const std::string& text) {
    icalcomponent* root = icalparser_parse_string(text.c_str());
    if (root == nullptr) {
        return std::nullopt;
    }
    std::optional<PlainTask> task;
    if (icalcomponent* todo = icalcomponent_get_first_component(root, ICAL_VTODO_COMPONENT)) {
        task.emplace();
        // The text belongs to the component tree, so it is copied into the task before the tree is
        // freed below.
        if (const char* summary = icalcomponent_get_summary(todo)) {
            task->title = summary;
        }
        if (const char* notes = icalcomponent_get_description(todo)) {
            task->notes = notes;
        }
        if (icalproperty* due = icalcomponent_get_first_property(todo, ICAL_DUE_PROPERTY)) {
            task->due = instantOf(due, icalproperty_get_due(due));
        }
        if (icalproperty* done = icalcomponent_get_first_property(todo, ICAL_COMPLETED_PROPERTY)) {
            task->completion = instantOf(done, icalproperty_get_completed(done));
        }
        if (icalproperty* made = icalcomponent_get_first_property(todo, ICAL_CREATED_PROPERTY)) {
            task->creation = instantOf(made, icalproperty_get_created(made));
        }
        task->completed = icalcomponent_get_status(todo) == ICAL_STATUS_COMPLETED;
    }
    icalcomponent_free(root);
    return task;
}

// Lists either the subfolders or the .ics files of a folder. Sorting matters because readdir
// promises no order, and the stable sort of the tasks keeps the reading order for ties.
std::vector<std::string> sortedEntries(const fs::path& folder, bool folders) {
    std::vector<std::string> names;
    DIR* stream = ::opendir(folder.c_str());
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        // Skips "." and ".." along with hidden entries.
        if (name[0] == '.') {
            continue;
        }
        if (folders ? entry->d_type == DT_DIR : name.ends_with(".ics")) {
            names.push_back(name);
        }
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

// Each round reads and parses the whole tree again, so this is the floor for warm calls as well as
// cold ones.
void BM_FloorLibical(benchmark::State& state) {
    Fixture& f = fixture();
    const Query& query = queries[state.range(0)];
    std::size_t listed = 0;
    for (auto _ : state) {
        std::vector<PlainTask> kept;
        for (const std::string& list : sortedEntries(f.root, true)) {
            for (const std::string& name : sortedEntries(f.root / list, false)) {
                std::ifstream in(f.root / list / name, std::ios::binary);
                const std::string text((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
                std::optional<PlainTask> task = parsePlain(text);
                if (!task || task->completed) {
                    continue;
                }
                // The window includes its start but not its end, and a task without a due time
                // never falls in it.
                if (query.window &&
                    (!task->due || *task->due < windowStart || *task->due >= windowEnd)) {
                    continue;
                }
                // Title and notes are searched as one lower-case text, which is why `query` must
                // be lower-case. The newline keeps them apart.
                if (!query.query.empty() &&
                    lowercased(task->title + "\n" + task->notes).find(query.query) ==
                        std::string::npos) {
                    continue;
                }
                kept.push_back(std::move(*task));
            }
        }
        // Tasks with a due time come first, the earliest leading. On a tie, or when neither has
        // one, the newest creation wins; a missing creation compares lowest and so goes last.
        std::stable_sort(kept.begin(), kept.end(), [](const PlainTask& a, const PlainTask& b) {
            if (a.due.has_value() != b.due.has_value()) {
                return a.due.has_value();
            }
            if (a.due && *a.due != *b.due) {
                return *a.due < *b.due;
            }
            return a.creation > b.creation;
        });
        // The same limit as in the arguments of the queries. The minimum keeps a shorter list from
        // being padded with empty tasks.
        kept.resize(std::min<std::size_t>(kept.size(), 50));
        listed = kept.size();
        benchmark::DoNotOptimize(kept.data());
    }
    state.SetLabel(std::string(query.name) + ", " + std::to_string(listed) + " listed");
}

BENCHMARK(BM_HandleCold)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandleWarm)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorLibical)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvell::reminders

int main(int argc, char** argv) {
    // As every program of ours starts.
    orvell::prepareProcess();
    // Makes libical report an error to the caller instead of aborting the process.
    icalerror_set_errors_are_fatal(0);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* kind : {"BM_HandleCold", "BM_HandleWarm"}) {
        for (int i = 0; i < 3; ++i) {
            // Cold and warm share one floor: BM_HandleCold/1 and BM_HandleWarm/1 are both set
            // against BM_FloorLibical/1.
            pairs.emplace_back(std::string(kind) + "/" + std::to_string(i),
                               "BM_FloorLibical/" + std::to_string(i));
        }
    }
    return orvell::bench::runWithRatios(argc, argv, pairs);
}
