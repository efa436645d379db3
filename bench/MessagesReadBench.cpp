// The Messages reading tools end to end through MessagesConnector::handle on a generated database
// (ORVELL_BENCH_MESSAGES messages, 1,000,000 by default, kept under bench-data/ in the build
// folder and made only when missing), beside a floor in the same run: the very statements the
// tool ran (recorded once with sqlite3_trace_v2) replayed through the sqlite3 C API into plain
// rows, on a fresh connection like the tool's. Rules: every chat, no window, codes hidden.
//
// Cases: read_chat (limit 50) of the largest and of the median chat, and five pages back in the
// largest; search_messages (limit 25) for a frequent word and for a word that matches nothing
// (which reads up to the 20,000-row cap). Each tool case also reports, measured once outside the
// timing: chat_index_share (the time of the chat-index statements over the whole call) and
// peak_MiB (the peak resident memory over the level before the call, reset through
// /proc/self/clear_refs).

#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bench/BenchFloors.hpp"
#include "bench/BenchSupport.hpp"
#include "connectors/messages/ChatIdentifierCodec.hpp"
#include "connectors/messages/MessagesConnector.hpp"
#include "connectors/messages/StaticContactNames.hpp"
#include "connectors/messages/standin/StandInDatabaseWriter.hpp"
#include "connectors/messages/standin/StandInMessagesGenerator.hpp"
#include "connectors/messages/standin/StandInMessagesLayout.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/process/ProcessStartup.hpp"

namespace orvell::messages {
namespace {

// The policy in Setup and the agent in call() both use this id. If they differed, the calls would
// no longer run under the rules set up for the benchmark.
constexpr const char* kApp = "bench-app";

// ---- statements seen by sqlite3_trace_v2 on every connection the process opens ----

struct Trace {
    std::vector<std::string>* statements = nullptr;  // expanded SQL, when recording
    std::int64_t chatIndexNanoseconds = 0;
    std::int64_t statementNanoseconds = 0;
};
// The trace callback is registered with a null context pointer, so it reports through this one
// object. Reset it before each traced call, or the times of earlier calls add up in it.
Trace trace;

// Goes by literal pieces of the SQL text. If the chat index's queries are reworded, for example
// with another alias than c, they stop being counted here and chat_index_share falls without any
// error.
bool isChatIndexStatement(const char* sql) {
    const std::string_view text(sql);
    return text.find("FROM chat c") != std::string_view::npos ||
           text.find("FROM chat_handle_join") != std::string_view::npos;
}

// For both event types SQLite passes the statement as the subject. The detail differs: for a
// profile event it points to the running time in nanoseconds.
int traced(unsigned type, void*, void* subject, void* detail) {
    auto* statement = static_cast<sqlite3_stmt*>(subject);
    if (type == SQLITE_TRACE_STMT && trace.statements != nullptr) {
        // This event comes as a statement starts to run, when its parameters are bound, so the
        // expanded text carries the real values and can be replayed without binding. SQLite
        // returns null if it can't build the text, and the statement is then left out. The string
        // belongs to the caller and goes back through sqlite3_free.
        if (char* sql = sqlite3_expanded_sql(statement)) {
            trace.statements->emplace_back(sql);
            sqlite3_free(sql);
        }
    } else if (type == SQLITE_TRACE_PROFILE) {
        const auto nanoseconds = *static_cast<const sqlite3_int64*>(detail);
        trace.statementNanoseconds += nanoseconds;
        if (isChatIndexStatement(sqlite3_sql(statement))) {
            trace.chatIndexNanoseconds += nanoseconds;
        }
    }
    return 0;
}

// SQLite calls this for each connection as it is opened. Any result other than SQLITE_OK would
// make that open fail.
int traceConnection(sqlite3* handle, const char**, const void*) {
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, traced, nullptr);
    return SQLITE_OK;
}

// Runs `work` with every new connection traced.
template <class Work>
void traceWhile(Work&& work) {
    using EntryPoint = void (*)();
    // The registration holds for the whole process but reaches only connections opened after it.
    // It sees the tool's statements because the tool opens a fresh connection for its call. The
    // cast is needed because the API declares the entry point without parameters, yet calls it
    // with three.
    sqlite3_auto_extension(reinterpret_cast<EntryPoint>(&traceConnection));
    work();
    sqlite3_cancel_auto_extension(reinterpret_cast<EntryPoint>(&traceConnection));
}

// ---- the connector ----

class Denied final : public AutomationAccess, public ContactsAccess {
public:
    PermissionStatus automation(bool) override { return PermissionStatus::denied; }
    PermissionStatus contacts() override { return PermissionStatus::denied; }
    PermissionStatus requestContacts() override { return PermissionStatus::denied; }
};

// Does nothing on either overload, so no message can leave the machine through this connector. The
// benchmarks only call reading tools.
class NoSending final : public MessageSending {
public:
    void send(const std::string&, const std::string&) override {}
    void send(const std::string&, const std::string&, ChatService) override {}
};

// Returns the folder that holds the database for the requested count, generating it first if
// needed. The count is part of the folder name, so runs with different counts keep separate
// databases.
std::filesystem::path benchData() {
    const char* count = std::getenv("ORVELL_BENCH_MESSAGES");
    const std::int64_t messages = count != nullptr ? std::atoll(count) : 1'000'000;
    // Two steps up from the executable: build/bench/program gives build. The program therefore has
    // to sit exactly one folder below the build folder.
    const std::filesystem::path build =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    const std::filesystem::path home =
        build / "bench-data" / ("messages-" + std::to_string(messages));
    if (!std::filesystem::exists(MessagesDatabase::defaultURL(home))) {
        std::fprintf(stderr, "Generating %lld messages under %s\n",
                     static_cast<long long>(messages), home.c_str());
        // The database is made under a neighbouring name and renamed only when complete. An
        // interrupted run leaves just the .making folder, which the next run deletes, so a
        // database found under the final name is a finished one.
        const std::filesystem::path making = home.string() + ".making";
        std::filesystem::remove_all(making);
        const auto file = MessagesDatabase::defaultURL(making);
        StandInMessagesLayout::create(file);
        {
            // The inner block destroys the writer before the folder is renamed.
            StandInDatabaseWriter writer(file);
            StandInMessagesGenerator::fill(writer, messages, 1);
        }
        // The folder may exist without the database file in it, and a rename onto a folder that
        // isn't empty would fail.
        std::filesystem::remove_all(home);
        std::filesystem::rename(making, home);
    }
    return home;
}

// Everything the scenarios share, built in a fixed order: the database first, then the store and
// the connector, then the policies, and last the chat ids and the page bound. Finding the page
// bound already reads through the connector, so it needs the policies in place.
struct Setup {
    Setup() {
        home = benchData();
        file = MessagesDatabase::defaultURL(home);
        // The process id in the name keeps benchmark processes that run at the same time from
        // sharing connector state.
        state = std::filesystem::temp_directory_path() /
                ("orvell-bench-state-" + std::to_string(::getpid()));
        // Shared with the connector, so that the code below can take the chat id key and the
        // effective policy from the same state the connector works with.
        store = std::make_shared<ConnectorStateStore>(state / "connector-state.json");
        const auto denied = std::make_shared<Denied>();
        connector = std::make_unique<MessagesConnector>(
            std::make_shared<MessagesDatabase>(file, home), store,
            std::make_shared<StaticContactNames>(std::map<std::string, std::string>{}),
            std::make_shared<NoSending>(), std::make_shared<NoSendApproval>(), 0.25, 8.0,
            std::make_shared<SystemMessagesClock>(), PermissionProbe(denied, denied));
        MessagesRules rules;
        // All direct chats plus groups make up every chat, and the empty window sets no limit on
        // age.
        rules.chats.mode = MessagesChatsMode::allDirect;
        rules.includeGroups = true;
        rules.windowDays = std::nullopt;
        rules.hideCodes = true;
        ConnectorPoliciesFrame<MessagesRules> frame;
        frame.agents.push_back(
            AgentPolicy<MessagesRules>{kApp, "Bench", AccessLevel::read, std::move(rules)});
        connector->setPolicies(frame);

        // The largest chat and the chat in the middle by size.
        std::vector<std::string> bySize;
        sqlite3* handle = nullptr;
        sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* statement = nullptr;
        // The inner join leaves out chats without messages. Ties in size are settled by ROWID, so
        // the same database gives the same two chats on each run.
        sqlite3_prepare_v2(handle,
                           "SELECT c.guid FROM chat c JOIN chat_message_join j ON j.chat_id = "
                           "c.ROWID GROUP BY c.ROWID ORDER BY COUNT(*) DESC, c.ROWID",
                           -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            bySize.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
        sqlite3_close_v2(handle);
        // The tools take encoded chat ids rather than the database's guids. Encoding with the key
        // from the connector's own store gives ids it can resolve.
        const ChatIdentifierCodec codec(store->state().chatIdKey);
        largestChat = codec.chatId(bySize.front());
        // The list runs from largest to smallest, so with five chats this is index 2, the third
        // largest.
        medianChat = codec.chatId(bySize[bySize.size() / 2]);
        // The message before which the fifth page back starts.
        std::optional<std::string> before;
        // The first round has no bound and reads the newest page; each later round starts before
        // the first message of the page just read. After four rounds `before` is the first message
        // of page four, so a read with it returns page five. This needs a chat with more than four
        // pages of 50, and the page size here must equal the limit in ReadChatFifthPage.
        for (int page = 0; page < 4; ++page) {
            ReadChatArguments arguments{largestChat, before, 50};
            before = connector->readChat(*store->state().policies.effective(kApp), arguments)
                         .messages.front()
                         .messageId;
        }
        fifthPageBefore = *before;
    }
    ~Setup() {
        // The error_code overload keeps a failed removal from throwing out of the destructor. Only
        // the state folder goes; the generated database stays for the next run.
        std::error_code ignored;
        std::filesystem::remove_all(state, ignored);
    }

    // Sends one call through handle() as the bench agent. A failed call throws, since an early
    // failure would otherwise be timed as a very fast read.
    ResultFrame call(const std::string& tool, const JSONObject& arguments) const {
        CallFrame frame;
        frame.id = "bench";
        frame.tool = tool;
        frame.arguments = arguments;
        frame.agent = CallAgent{kApp, "Bench"};
        ResultFrame result = connector->handle(frame);
        if (result.outcome.ifFailure() != nullptr) {
            throw std::runtime_error(tool + " failed: " + result.outcome.ifFailure()->message);
        }
        return result;
    }

    std::filesystem::path home;
    std::filesystem::path file;
    std::filesystem::path state;
    std::shared_ptr<ConnectorStateStore> store;
    std::unique_ptr<MessagesConnector> connector;
    std::string largestChat;
    std::string medianChat;
    std::string fifthPageBefore;
};

// Built on the first use, which may generate the database, so callers must reach it before their
// timed loop.
Setup& setup() {
    static Setup instance;
    return instance;
}

struct Scenario {
    std::string name;
    std::string tool;
    // A function rather than a finished object, because the chat ids come from setup(). Listing
    // and registering the scenarios thus doesn't build the database; the first benchmark that runs
    // does.
    std::function<JSONObject()> arguments;
};

JSONObject object(const std::string& json) {
    // The text must be a JSON object, as the pointer is dereferenced unchecked. The result is
    // copied out before the temporary value it points into is destroyed.
    return *readJson(json).ifObject();
}

std::string jsonString(const std::string& text) {
    // Adds the quotes and escapes, so an id can be joined straight into the JSON texts below.
    return writeJson(JSONValue(text));
}

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all{
        {"ReadChatLargest", "read_chat",
         [] { return object(R"({"limit":50,"chatId":)" + jsonString(setup().largestChat) + "}"); }},
        {"ReadChatMedian", "read_chat",
         [] { return object(R"({"limit":50,"chatId":)" + jsonString(setup().medianChat) + "}"); }},
        {"ReadChatFifthPage", "read_chat",
         [] {
             return object(R"({"limit":50,"chatId":)" + jsonString(setup().largestChat) +
                           R"(,"beforeMessageId":)" + jsonString(setup().fifthPageBefore) + "}");
         }},
        {"SearchFrequent", "search_messages",
         [] { return object(R"({"query":"sure","limit":25})"); }},
        {"SearchNothing", "search_messages",
         [] { return object(R"({"query":"zebra quartz","limit":25})"); }},
    };
    return all;
}

// Times the tool call. The benchmark library may enter this function several times while it looks
// for a good iteration count, and the single measurements before the loop are then repeated; the
// counters come from the last entry.
void runOurs(benchmark::State& state, const Scenario& scenario) {
    const JSONObject arguments = scenario.arguments();
    // Measured once, outside the timing: memory, and the chat index's share of the call.
    const double peak = bench::peakMiBOver([&] { setup().call(scenario.tool, arguments); });
    // Clears the totals and leaves `statements` null, so the callback adds up times without
    // copying SQL text, which would lengthen the call being measured.
    trace = Trace{};
    const auto start = std::chrono::steady_clock::now();
    traceWhile([&] { setup().call(scenario.tool, arguments); });
    const auto callNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
    // With 2 ms in chat index statements out of an 8 ms call the share is 0.25. The lower bound of
    // 1 rules out a division by zero.
    const double share = static_cast<double>(trace.chatIndexNanoseconds) /
                         static_cast<double>(std::max<std::int64_t>(callNanoseconds, 1));
    // The extension is already cancelled here, so the connections opened in the loop carry no
    // tracing cost.
    for (auto _ : state) {
        ResultFrame result = setup().call(scenario.tool, arguments);
        benchmark::DoNotOptimize(result);
    }
    state.counters["chat_index_share"] = share;
    state.counters["peak_MiB"] = peak;
}

// Records the statements of one real call, then times only their replay. It shows what the same
// SQL costs without the connector's own work around it.
void runFloor(benchmark::State& state, const Scenario& scenario) {
    const JSONObject arguments = scenario.arguments();
    std::vector<std::string> statements;
    trace = Trace{};
    trace.statements = &statements;
    traceWhile([&] { setup().call(scenario.tool, arguments); });
    // The vector is local while `trace` is global, so the pointer must be cleared before this
    // function returns.
    trace.statements = nullptr;
    const double peak = bench::peakMiBOver([&] { bench::replay(setup().file, statements); });
    for (auto _ : state) {
        auto rows = bench::replay(setup().file, statements);
        benchmark::DoNotOptimize(rows);
    }
    state.counters["statements"] = static_cast<double>(statements.size());
    state.counters["peak_MiB"] = peak;
}

}  // namespace
}  // namespace orvell::messages

int main(int argc, char** argv) {
    // As every program of ours starts.
    orvell::prepareProcess();
    using namespace orvell::messages;
    std::vector<std::pair<std::string, std::string>> pairs;
    // The lambdas below keep a reference to the scenario and run only later, inside runWithRatios.
    // That works because scenarios() returns a static vector, whose elements outlive the
    // registration loop.
    for (const Scenario& scenario : scenarios()) {
        const std::string ours = "BM_" + scenario.name + "_Ours";
        const std::string floor = "BM_" + scenario.name + "_SQLite";
        benchmark::RegisterBenchmark(ours.c_str(), [&scenario](benchmark::State& state) {
            runOurs(state, scenario);
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(floor.c_str(), [&scenario](benchmark::State& state) {
            runFloor(state, scenario);
        })->Unit(benchmark::kMicrosecond);
        // The ratio is looked up by these names, so they must be the very ones registered above.
        pairs.emplace_back(ours, floor);
    }
    return orvell::bench::runWithRatios(argc, argv, pairs);
}
