/*
 * Checks SQLiteReadOnlyConnection and SQLiteError against real files rather than mocks.
 * smallDatabase writes a fixed set of five rows through StandInDatabaseWriter, and the tests then
 * open that file and compare rows, column names and exact error texts. The row count, order and
 * contents set there are relied on by the later expectations, so a new row changes several of
 * them. Thrown errors are turned into plain values or exit codes, so they can be compared like
 * other results, even across a fork.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "connectors/messages/SQLiteReadOnlyConnection.hpp"
#include "connectors/messages/standin/StandInDatabaseWriter.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::messages {
namespace {

using testing::TemporaryFolder;

// A small database: table t(id, name, blob) with a NULL row, a zero-length blob and a quoted name.
std::filesystem::path smallDatabase(const TemporaryFolder& temp) {
    const auto file = temp / "small.db";
    // A local, so it is destroyed before the caller receives the path and opens the file.
    StandInDatabaseWriter writer(file);
    writer.execute("CREATE TABLE t (id INTEGER, name TEXT, blob BLOB)");
    writer.execute("CREATE TABLE \"it's\" (x INTEGER, y TEXT)");
    writer.run("INSERT INTO t VALUES (?, ?, ?)",
               {std::int64_t{1}, std::string("one"), Bytes{1, 2}});
    // This is the row of NULLs: RowValues expects nullopt in all three columns, and the `name IS
    // ?` query must find it.
    writer.run("INSERT INTO t VALUES (?, ?, ?)", {StandInValue(), StandInValue(), StandInValue()});
    // Both kinds of quote sit in the name, so a query that pasted the value into its SQL would
    // break on it.
    writer.run("INSERT INTO t VALUES (?, ?, ?)",
               {std::int64_t{3}, std::string("O'Brien \"q\""), Bytes{}});
    // The byte FF cannot occur in valid UTF-8, which forces the reader to repair the text.
    writer.run("INSERT INTO t VALUES (?, ?, ?)",
               {std::int64_t{4}, std::string("bad \xFF utf8"), StandInValue()});
    // The explicit length matters: a std::string made from the literal alone would already end at
    // the embedded zero.
    writer.run("INSERT INTO t VALUES (?, ?, ?)",
               {std::int64_t{5}, std::string("up to\0the zero", 15), StandInValue()});
    return file;
}

// Returns the error by value so that tests can compare it. A successful open throws logic_error
// after the try block, which fails the calling test instead of passing unnoticed.
SQLiteError openError(const std::filesystem::path& file) {
    try {
        SQLiteReadOnlyConnection connection(file);
    } catch (const SQLiteError& error) {
        return error;
    }
    throw std::logic_error("the open succeeded");
}

TEST(SQLiteErrorTest, TextsAndPermissionDenied) {
    struct Case {
        SQLiteError error;
        std::string text;
        bool permissionDenied;
    };
    // For cannotOpen, either number can mark a refusal: errno 1 or 13, or SQLite code 3 or 23 with
    // errno 0. The statement case shows that 13 counts only as an errno, and that the wording
    // "permission denied" has no influence.
    const Case cases[] = {
        {SQLiteError::cannotOpen(14, 2),
         "Couldn't open the Messages database (SQLite 14, errno 2).", false},
        {SQLiteError::cannotOpen(14, 13),
         "Couldn't open the Messages database (SQLite 14, errno 13).", true},
        {SQLiteError::cannotOpen(14, 1),
         "Couldn't open the Messages database (SQLite 14, errno 1).", true},
        {SQLiteError::cannotOpen(3, 0), "Couldn't open the Messages database (SQLite 3, errno 0).",
         true},
        {SQLiteError::cannotOpen(23, 0),
         "Couldn't open the Messages database (SQLite 23, errno 0).", true},
        {SQLiteError::statement(13, "permission denied"),
         "The Messages database refused a query (SQLite 13): permission denied", false},
        {SQLiteError::notADatabase(),
         "The Messages database isn't a database this connector can read.", false},
    };
    for (const Case& c : cases) {
        // The expected text is a std::string, so this compares characters and not the pointer that
        // what() returns.
        EXPECT_EQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.isPermissionDenied(), c.permissionDenied) << c.text;
    }
}

TEST(SQLiteReadOnlyConnectionTest, OpenFailures) {
    TemporaryFolder temp;
    const SQLiteError missing = openError(temp / "missing.db");
    EXPECT_EQ(missing, SQLiteError::cannotOpen(14, 2));
    EXPECT_STREQ(missing.what(), "Couldn't open the Messages database (SQLite 14, errno 2).");
    EXPECT_FALSE(missing.isPermissionDenied());

    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened below.
    std::ofstream(temp / "notes.txt") << std::string(4096, 'x');
    // openError runs no query, so the constructor itself has to notice that the content is not a
    // database.
    const SQLiteError notDatabase = openError(temp / "notes.txt");
    EXPECT_EQ(notDatabase, SQLiteError::notADatabase());
    EXPECT_STREQ(notDatabase.what(),
                 "The Messages database isn't a database this connector can read.");
}

// Runs `check` in a child that cannot read files it does not own: as root, it drops to nobody.
int inUnprivilegedChild(const std::function<int()>& check) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because a process that has given up root may no longer change its
        // group. The child leaves through _exit, so it neither unwinds into the parent's test nor
        // runs its exit handlers.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(90);
        }
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit status keeps only the low eight bits, so `check` should return small numbers other
    // than 90 (dropping root failed) and 91 (the child did not exit normally).
    return WIFEXITED(status) ? WEXITSTATUS(status) : 91;
}

TEST(SQLiteReadOnlyConnectionTest, AFileTheSystemRefusesIsPermissionDenied) {
    TemporaryFolder temp;
    const auto file = smallDatabase(temp);
    // Removing all mode bits refuses even the owner, but root ignores them, hence the unprivileged
    // child.
    std::filesystem::permissions(file, std::filesystem::perms::none);
    // A gtest expectation that failed in the child would not reach the parent's results, so the
    // outcome travels as a number.
    const int result = inUnprivilegedChild([&] {
        try {
            SQLiteReadOnlyConnection connection(file);
        } catch (const SQLiteError& error) {
            if (error.kind() != SQLiteError::Kind::cannotOpen) {
                return 2;
            }
            return error.systemErrno() == EACCES && error.isPermissionDenied() ? 0 : 3;
        }
        return 1;
    });
    EXPECT_EQ(result, 0) << "1: opened, 2: another error, 3: not errno 13";
}

TEST(SQLiteReadOnlyConnectionTest, RowValues) {
    TemporaryFolder temp;
    SQLiteReadOnlyConnection connection(smallDatabase(temp));
    struct Read {
        std::optional<std::int64_t> id;
        std::optional<std::string> name;
        std::optional<Bytes> blob;
        bool idNull;
    };
    // rowid order is insertion order here. Sorting by id would move the NULL row to the front and
    // shift the indexes below.
    const auto rows = connection.rows(
        "SELECT id, name, blob FROM t ORDER BY rowid", {}, [](const SQLiteRow& row) {
            return Read{row.integer(0), row.text(1), row.data(2), row.isNull(0)};
        });
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_EQ(rows[0].name, "one");
    EXPECT_EQ(rows[0].blob, (Bytes{1, 2}));
    EXPECT_EQ(rows[1].id, std::nullopt);
    EXPECT_TRUE(rows[1].idNull);
    EXPECT_EQ(rows[1].name, std::nullopt);
    EXPECT_EQ(rows[1].blob, std::nullopt);
    EXPECT_EQ(rows[2].blob, std::nullopt) << "a zero-length blob reads as nothing";
    // The single bad byte becomes U+FFFD, which is three bytes in UTF-8: EF BF BD.
    EXPECT_EQ(rows[3].name, "bad \xEF\xBF\xBD utf8");
    // Text ends at the first zero byte; what was stored after it is not returned.
    EXPECT_EQ(rows[4].name, "up to");
}

TEST(SQLiteReadOnlyConnectionTest, ParametersAreBoundNeverSpliced) {
    TemporaryFolder temp;
    SQLiteReadOnlyConnection connection(smallDatabase(temp));
    // `name IS ?` with a bound null matches the NULL row, which `name = ?` could not do, since
    // comparing with NULL is never true. Rows 3, 1 and the NULL row each match one condition.
    const auto ids = connection.rows(
        "SELECT id FROM t WHERE name = ? OR id = ? OR name IS ?",
        {SQLiteValue::text("O'Brien \"q\""), SQLiteValue::integer(1), SQLiteValue::null()},
        [](const SQLiteRow& row) { return row.integer(0); });
    EXPECT_EQ(ids, (std::vector<std::optional<std::int64_t>>{1, std::nullopt, 3}));

    // Pasted into the SQL, this value would make the condition true for every row and count 5.
    // Bound, it is just a name that no row has.
    const auto injected = connection.rows("SELECT COUNT(*) FROM t WHERE name = ?",
                                          {SQLiteValue::text("x' OR '1'='1")},
                                          [](const SQLiteRow& row) { return row.integer(0); });
    EXPECT_EQ(injected.front(), 0);
}

TEST(SQLiteReadOnlyConnectionTest, StatementFailures) {
    TemporaryFolder temp;
    SQLiteReadOnlyConnection connection(smallDatabase(temp));
    const auto failure = [&](const std::string& sql, std::vector<SQLiteValue> parameters) {
        try {
            connection.forEachRow(sql, parameters, [](const SQLiteRow&) {});
        } catch (const SQLiteError& error) {
            return std::string(error.what());
        }
        return std::string("no failure");
    };
    EXPECT_EQ(failure("SELECT * FROM nowhere", {}),
              "The Messages database refused a query (SQLite 1): no such table: nowhere");
    EXPECT_EQ(failure("", {}), "The Messages database refused a query (SQLite 0): not an error");
    // The statement has one placeholder, so binding the second value fails; surplus parameters are
    // not ignored.
    EXPECT_EQ(failure("SELECT ?", {SQLiteValue::integer(1), SQLiteValue::integer(2)}),
              "The Messages database refused a query (SQLite 25): column index out of range");
    // Only the start is compared, which pins the code 8 but not SQLite's own wording.
    EXPECT_TRUE(failure("CREATE TABLE u (x)", {})
                    .starts_with("The Messages database refused a query (SQLite 8): "));
}

TEST(SQLiteReadOnlyConnectionTest, ReadTransactions) {
    TemporaryFolder temp;
    SQLiteReadOnlyConnection connection(smallDatabase(temp));
    EXPECT_EQ(connection.readTransaction([&] {
        return connection.rows("SELECT COUNT(*) FROM t", {},
                               [](const SQLiteRow& row) { return row.integer(0); })[0];
    }),
              5);

    // A failing body leaves no transaction open, and its own failure reaches the caller.
    EXPECT_THROW(connection.readTransaction([]() -> int { throw std::domain_error("body"); }),
                 std::domain_error);
    // SQLite refuses BEGIN inside an open transaction, so success here proves that the failed
    // body's transaction was ended.
    EXPECT_NO_THROW(connection.execute("BEGIN DEFERRED"));
    connection.execute("COMMIT");

    // A reader that throws ends the query; nothing read so far is kept.
    EXPECT_THROW(connection.rows("SELECT id FROM t", {},
                                 [](const SQLiteRow&) -> int { throw std::domain_error("row"); }),
                 std::domain_error);
}

TEST(SQLiteReadOnlyConnectionTest, ColumnsProbeBindsTheTableName) {
    TemporaryFolder temp;
    SQLiteReadOnlyConnection connection(smallDatabase(temp));
    EXPECT_EQ(connection.columns("t"), (std::set<std::string>{"id", "name", "blob"}));
    EXPECT_EQ(connection.columns("it's"), (std::set<std::string>{"x", "y"}));
    // An unknown table gives an empty set, not an error.
    EXPECT_TRUE(connection.columns("nowhere").empty());
    // Pasted between parentheses, this text would close them and add the names from sqlite_master
    // to the result. Bound, it is one more unknown table.
    EXPECT_TRUE(connection.columns("t) UNION SELECT 1,name,3,4,5,6 FROM sqlite_master --").empty());
}

TEST(SQLiteReadOnlyConnectionTest, CannotWrite) {
    TemporaryFolder temp;
    SQLiteReadOnlyConnection connection(smallDatabase(temp));
    EXPECT_THROW(connection.execute("DELETE FROM t"), SQLiteError);
    // The count shows that the refused DELETE also left the rows in place.
    EXPECT_EQ(connection.rows("SELECT COUNT(*) FROM t", {},
                              [](const SQLiteRow& row) { return row.integer(0); })[0],
              5);
}

}  // namespace
}  // namespace orvell::messages
