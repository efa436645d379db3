// Reads of a generated Messages database (ORVELL_BENCH_MESSAGES messages, 1,000,000 by default)
// through MessagesDatabase, beside the same SQL through bare sqlite3 in the same run: a whole read
// of one page (connection, transaction, layout check, query), the page query alone on an open
// connection, the chat list, and the reaction rows of the largest chat.

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "connectors/messages/MessagesDatabase.hpp"
#include "connectors/messages/standin/StandInDatabaseWriter.hpp"
#include "connectors/messages/standin/StandInMessagesGenerator.hpp"
#include "connectors/messages/standin/StandInMessagesLayout.hpp"
#include "platform/process/ProcessStartup.hpp"

namespace orvell::messages {
namespace {

// The other statements are built from this string while the program starts, and that happens from
// top to bottom within a file, so it has to stay above them. The left joins keep messages that
// have no chat or no handle.
const std::string messageSelect =
    "SELECT m.ROWID, m.guid, j.chat_id, m.text, m.attributedBody, h.id, m.date,\n  "
    "m.date_edited, m.date_retracted, m.is_from_me, m.is_delivered,\n  "
    "m.associated_message_type, m.associated_message_guid,\n  m.associated_message_emoji, "
    "m.thread_originator_guid,\n  m.item_type, m.cache_has_attachments\nFROM message m\nLEFT "
    "JOIN chat_message_join j ON j.message_id = m.ROWID\nLEFT JOIN handle h ON h.ROWID = "
    "m.handle_id";
// Pages by position instead of by offset. With a cursor at date 500 and row 42, row 41 of the same
// date still belongs to the page but row 42 does not, so messages with equal dates are neither
// repeated nor skipped. The date is bound twice, which makes five parameters.
const std::string pageSQL =
    messageSelect +
    " WHERE COALESCE(m.associated_message_type, 0) = 0 AND COALESCE(m.item_type, 0) = 0 AND "
    "j.chat_id IN (?) AND (m.date < ? OR (m.date = ? AND m.ROWID < ?)) ORDER BY m.date DESC, "
    "m.ROWID DESC LIMIT ?";
// Has no LIMIT: it returns each matching row of the chat from the given date on, both ends of the
// type range included.
const std::string tapbackSQL = messageSelect +
                               "\nWHERE j.chat_id = ? AND m.date >= ? AND "
                               "m.associated_message_type BETWEEN 2000 AND 3999\nORDER BY m.ROWID";
const std::string participantsSQL =
    "SELECT chj.chat_id, h.id FROM chat_handle_join chj JOIN handle h ON h.ROWID = "
    "chj.handle_id ORDER BY chj.chat_id, h.ROWID";
// The two subqueries run once per chat. A chat without messages keeps its row, with NULL as its
// latest date and 0 for the sent flag.
const std::string chatsSQL =
    "SELECT c.ROWID, c.guid, c.style, c.display_name, c.service_name,\n  (SELECT MAX(m.date) FROM "
    "chat_message_join j JOIN message m ON m.ROWID = j.message_id WHERE j.chat_id = c.ROWID),\n  "
    "EXISTS (SELECT 1 FROM chat_message_join j JOIN message m ON m.ROWID = j.message_id WHERE "
    "j.chat_id = c.ROWID AND m.is_from_me = 1)\nFROM chat c";

// A chat ROWID that is used as it stands, without measuring the chats. The name holds only while
// the generator gives the first chat the most messages.
constexpr std::int64_t largestChat = 1;
constexpr std::int64_t pageSize = 50;

// The generated database, made anew for each process and removed at its end, together with a
// cursor that all page benchmarks share.
struct Generated {
    Generated() {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over
        // the six X characters.
        char pattern[] = "/tmp/orvell-bench-XXXXXX";
        home = ::mkdtemp(pattern);
        file = MessagesDatabase::defaultURL(home);
        const char* count = std::getenv("ORVELL_BENCH_MESSAGES");
        StandInMessagesLayout::create(file);
        StandInDatabaseWriter writer(file);
        StandInMessagesGenerator::fill(writer, count ? std::atoll(count) : 1'000'000, 1);
        // A cursor in the middle of the largest chat.
        MessagesDatabase database(file, home);
        // Reads the largest chat without a cursor, up to a million messages, and takes the middle
        // one: of 1001 messages, index 500. Starting there means the page query has to find its
        // place inside the chat rather than at its newest end. at() throws if the chat turned out
        // empty.
        cursor = database.read([](MessagesReader& reader) {
            const auto all = reader.contentMessages(std::vector<std::int64_t>{largestChat},
                                                    std::nullopt, std::nullopt, 1'000'000);
            const auto& middle = all.at(all.size() / 2);
            // The row id goes along with the date because several messages can share one date.
            return MessageCursor{middle.date, middle.rowID};
        });
    }
    ~Generated() {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    std::filesystem::path home;
    std::filesystem::path file;
    MessageCursor cursor;
};

// Generated on the first call, which can take long. The benchmarks therefore touch it before their
// loops, so the work isn't timed.
Generated& generated() {
    static Generated instance;
    return instance;
}

// The floor: one statement prepared, bound, stepped and every column copied out.
std::size_t bareRows(sqlite3* handle, const std::string& sql,
                     const std::vector<std::int64_t>& parameters) {
    sqlite3_stmt* statement = nullptr;
    // The statement is prepared anew on each call, so preparing it counts towards the floor.
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(handle));
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        // SQLite numbers parameters from 1, so parameters[0] is bound to place 1.
        sqlite3_bind_int64(statement, static_cast<int>(i + 1), parameters[i]);
    }
    std::size_t rows = 0;
    const int columns = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) {
            // The type is asked before the value is read, since reading a column can convert it
            // and leave its type undefined. NULL columns fall to the default case and cost nothing
            // more.
            switch (sqlite3_column_type(statement, c)) {
                case SQLITE_INTEGER:
                    benchmark::DoNotOptimize(sqlite3_column_int64(statement, c));
                    break;
                case SQLITE_TEXT: {
                    // Copied into a string because SQLite's buffer is valid only until the next
                    // step, so a reader that returns rows has to copy as well.
                    std::string text(
                        reinterpret_cast<const char*>(sqlite3_column_text(statement, c)));
                    benchmark::DoNotOptimize(text);
                    break;
                }
                case SQLITE_BLOB: {
                    const auto* data =
                        static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, c));
                    // An empty blob comes back as a null pointer with length 0, which gives an
                    // empty range and so an empty vector.
                    Bytes bytes(data, data + sqlite3_column_bytes(statement, c));
                    benchmark::DoNotOptimize(bytes);
                    break;
                }
                default:
                    break;
            }
        }
        ++rows;
    }
    sqlite3_finalize(statement);
    return rows;
}

// Opens without SQLite's own locking, so the handle must stay with one thread at a time. If the
// database is locked it waits up to 2000 ms. The caller closes the handle.
sqlite3* bareOpen(const std::filesystem::path& file) {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(handle, 2000);
    return handle;
}

// Follows the order of the question marks in pageSQL: chat, date, date again, row id, limit. A
// change to that statement has to be repeated here.
std::vector<std::int64_t> pageParameters() {
    const MessageCursor cursor = generated().cursor;
    return {largestChat, cursor.date, cursor.date, cursor.rowID, pageSize};
}

void BM_ReadPage_Ours(benchmark::State& state) {
    const MessagesDatabase database(generated().file, generated().home);
    const MessageCursor cursor = generated().cursor;
    for (auto _ : state) {
        // read() is called inside the loop, so what it does around the query is timed in every
        // iteration. BM_PageQuery_Ours turns this round and loops inside a single read().
        auto page = database.read([&](MessagesReader& reader) {
            return reader.contentMessages(std::vector<std::int64_t>{largestChat}, std::nullopt,
                                          cursor, pageSize);
        });
        benchmark::DoNotOptimize(page);
    }
}

void BM_ReadPage_SQLite(benchmark::State& state) {
    const auto parameters = pageParameters();
    for (auto _ : state) {
        sqlite3* handle = bareOpen(generated().file);
        // A deferred transaction takes its read lock only at the first SELECT. Opening, beginning,
        // committing and closing are all repeated in the loop to stand against a whole read().
        sqlite3_exec(handle, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(bareRows(handle, pageSQL, parameters));
        sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close_v2(handle);
    }
}

void BM_PageQuery_Ours(benchmark::State& state) {
    const MessagesDatabase database(generated().file, generated().home);
    const MessageCursor cursor = generated().cursor;
    // The loop runs inside the callback, so one connection and one transaction serve all
    // iterations and only the query with its conversion to messages is measured.
    database.read([&](MessagesReader& reader) {
        for (auto _ : state) {
            auto page = reader.contentMessages(std::vector<std::int64_t>{largestChat}, std::nullopt,
                                               cursor, pageSize);
            benchmark::DoNotOptimize(page);
        }
    });
}

void BM_PageQuery_SQLite(benchmark::State& state) {
    const auto parameters = pageParameters();
    // Opened once outside the loop, as in the benchmark it is compared with. No transaction is
    // begun here, so each SELECT runs in one of its own.
    sqlite3* handle = bareOpen(generated().file);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bareRows(handle, pageSQL, parameters));
    }
    sqlite3_close_v2(handle);
}

void BM_Chats_Ours(benchmark::State& state) {
    const MessagesDatabase database(generated().file, generated().home);
    database.read([&](MessagesReader& reader) {
        for (auto _ : state) {
            auto chats = reader.chats();
            benchmark::DoNotOptimize(chats);
        }
    });
}

void BM_Chats_SQLite(benchmark::State& state) {
    sqlite3* handle = bareOpen(generated().file);
    for (auto _ : state) {
        // Two statements stand against the one chats() call: the participants of all chats, then
        // the chats themselves.
        benchmark::DoNotOptimize(bareRows(handle, participantsSQL, {}));
        benchmark::DoNotOptimize(bareRows(handle, chatsSQL, {}));
    }
    sqlite3_close_v2(handle);
}

void BM_Tapbacks_Ours(benchmark::State& state) {
    const MessagesDatabase database(generated().file, generated().home);
    database.read([&](MessagesReader& reader) {
        for (auto _ : state) {
            // A lower date of 0 takes in the reactions of the whole chat; the floor binds the same
            // two values.
            auto rows = reader.tapbacks(largestChat, 0);
            benchmark::DoNotOptimize(rows);
        }
    });
}

void BM_Tapbacks_SQLite(benchmark::State& state) {
    sqlite3* handle = bareOpen(generated().file);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bareRows(handle, tapbackSQL, {largestChat, 0}));
    }
    sqlite3_close_v2(handle);
}

// UseRealTime measures by the wall clock, which also counts time spent waiting on files. It adds
// /real_time to the reported name, so the pairs in main carry that ending.
BENCHMARK(BM_ReadPage_Ours)->UseRealTime();
BENCHMARK(BM_ReadPage_SQLite)->UseRealTime();
BENCHMARK(BM_PageQuery_Ours)->UseRealTime();
BENCHMARK(BM_PageQuery_SQLite)->UseRealTime();
BENCHMARK(BM_Chats_Ours)->UseRealTime();
BENCHMARK(BM_Chats_SQLite)->UseRealTime();
BENCHMARK(BM_Tapbacks_Ours)->UseRealTime();
BENCHMARK(BM_Tapbacks_SQLite)->UseRealTime();

}  // namespace
}  // namespace orvell::messages

int main(int argc, char** argv) {
    // As every program of ours starts.
    orvell::prepareProcess();
    return orvell::bench::runWithRatios(
        argc, argv,
        {{"BM_ReadPage_Ours/real_time", "BM_ReadPage_SQLite/real_time"},
         {"BM_PageQuery_Ours/real_time", "BM_PageQuery_SQLite/real_time"},
         {"BM_Chats_Ours/real_time", "BM_Chats_SQLite/real_time"},
         {"BM_Tapbacks_Ours/real_time", "BM_Tapbacks_SQLite/real_time"}});
}
