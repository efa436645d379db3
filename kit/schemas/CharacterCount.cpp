/*
 * Counts, cuts and trims UTF-8 text by what a reader sees as characters. Counting and cutting walk
 * the boundaries of one ICU iterator per thread, lent a new text on each call and detached before
 * that text closes; when ICU fails, both treat one byte as one character. Trimming works on code
 * points and needs no iterator. Returned views point into the caller's bytes, which must outlive
 * them.
 */
#include "kit/schemas/CharacterCount.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "kit/schemas/CharacterIterator.hpp"

namespace orvell {

// Created on a thread's first call and kept until the thread ends, so callers must not delete it
// or pass it to another thread. A failed creation is kept as null and not tried again on that
// thread. The root locale keeps boundaries independent of the user's language settings.
icu::BreakIterator* threadCharacterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(it) : nullptr;
    }();
    return iterator.get();
}

std::size_t characterCount(std::string_view utf8) {
    if (utf8.empty()) {
        return 0;
    }
    icu::BreakIterator* it = threadCharacterIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (it == nullptr || U_FAILURE(status)) {
        utext_close(text);
        return utf8.size();
    }
    it->setText(text, status);
    std::size_t count = 0;
    if (U_SUCCESS(status)) {
        // The iterator starts at offset 0, so each boundary that next() returns closes one
        // character: "e" followed by a combining acute accent is three bytes but counts as 1.
        for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) {
            ++count;
        }
    } else {
        count = utf8.size();
    }
    // Detach the iterator from the text before the text goes.
    it->setText(icu::UnicodeString());
    utext_close(text);
    return count;
}

std::string_view characterPrefix(std::string_view utf8, std::size_t count) {
    if (count == 0) {
        return utf8.substr(0, 0);
    }
    if (utf8.size() <= count) {
        return utf8;  // never more characters than bytes
    }
    icu::BreakIterator* it = threadCharacterIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (it == nullptr || U_FAILURE(status)) {
        utext_close(text);
        return utf8.substr(0, count);
    }
    it->setText(text, status);
    // Stays the whole text when it has fewer characters than count: two precomposed "é" take four
    // bytes, so a count of 3 passes the size check above but finds only two boundaries.
    std::size_t end = utf8.size();
    if (U_SUCCESS(status)) {
        std::size_t seen = 0;
        for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) {
            if (++seen == count) {
                // UText over UTF-8 reports native (byte) offsets.
                end = static_cast<std::size_t>(p);
                break;
            }
        }
    } else {
        end = count;
    }
    // The iterator outlives this call, so it must let go of the text before it closes.
    it->setText(icu::UnicodeString());
    utext_close(text);
    return utf8.substr(0, end);
}

std::string_view trimmedWhiteSpace(std::string_view utf8) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    // Texts reach here from frames of at most 64 MiB; one beyond 2 GiB is left as it is.
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) {
        return utf8;
    }
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(s, next, length, c);
        // A negative c marks ill-formed UTF-8, which stops the trimming and stays in the result.
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        start = next;
    }
    std::int32_t end = length;
    // Bounded by start, so a text of white space alone gives an empty view.
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(s, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        end = previous;
    }
    return utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace orvell
