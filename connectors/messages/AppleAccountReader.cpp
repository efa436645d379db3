/*
 * Looks up one user name in the accounts database and accepts it only if it passes a plausibility
 * check. The path is built from the home folder, the query runs inside a read transaction, and the
 * raw value is then trimmed and checked as ICU text before it goes back out as UTF-8. Database
 * errors and rejected values both end as an empty optional, so a caller can't tell them apart.
 */
#include "connectors/messages/AppleAccountReader.hpp"

#include <unicode/uchar.h>

#include "connectors/messages/SQLiteReadOnlyConnection.hpp"
#include "connectors/messages/detail/UnicodeText.hpp"

namespace orvell::messages {

namespace {

// ORDER BY with LIMIT 1 makes the choice repeatable when several accounts are active: the lowest
// Z_PK wins, and later ones aren't tried even if its name is rejected.
constexpr const char* kAccountQuery =
    "SELECT a.ZUSERNAME FROM ZACCOUNT a JOIN ZACCOUNTTYPE t ON a.ZACCOUNTTYPE = t.Z_PK\n"
    "WHERE t.ZIDENTIFIER = 'com.apple.account.AppleAccount' AND a.ZACTIVE = 1\n"
    "ORDER BY a.Z_PK LIMIT 1";

bool isWhiteSpaceOrBreak(UChar32 c) {
    return u_isUWhiteSpace(c) != 0;
}

// User-perceived characters, as a person counts them.
std::size_t characterCount(const icu::UnicodeString& text) {
    std::size_t count = 0;
    detail::forEachCharacter(text, [&](UChar32, int32_t, int32_t) { ++count; });
    return count;
}

}  // namespace

std::filesystem::path AppleAccountReader::databaseFile(const std::filesystem::path& home) {
    return home / "Library" / "Accounts" / "Accounts4.sqlite";
}

std::optional<std::string> AppleAccountReader::signedIn(const std::filesystem::path& home) {
    std::optional<std::string> value;
    try {
        SQLiteReadOnlyConnection connection(databaseFile(home));
        value = connection.readTransaction([&] {
            std::optional<std::string> first;
            connection.forEachRow(kAccountQuery, {}, [&](const SQLiteRow& row) {
                if (!first) {
                    first = row.text(0);
                }
            });
            return first;
        });
    } catch (...) {
        return std::nullopt;
    }
    if (!value) {
        return std::nullopt;
    }
    // Trim white space and line breaks at both ends.
    const icu::UnicodeString text = detail::unicodeOf(*value);
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && isWhiteSpaceOrBreak(text.char32At(start))) {
        start = text.moveIndex32(start, 1);
    }
    // `end` is exclusive, so the last character is found by stepping back one whole code point; a
    // plain `end - 1` could land in the middle of a surrogate pair.
    while (end > start && isWhiteSpaceOrBreak(text.char32At(text.moveIndex32(end, -1)))) {
        end = text.moveIndex32(end, -1);
    }
    // This substring borrows the buffer of `text`, so it must not outlive it. A name of white
    // space alone leaves `start == end` and fails the "@" test below.
    const icu::UnicodeString inner = text.tempSubStringBetween(start, end);
    if (inner.indexOf(u'@') < 0 || characterCount(inner) >= 255) {
        return std::nullopt;
    }
    return detail::utf8Of(inner);
}

}  // namespace orvell::messages
