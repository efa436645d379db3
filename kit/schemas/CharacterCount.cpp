#include "kit/schemas/CharacterCount.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

namespace orvell {

namespace {

// Making a break iterator loads rule data; keep one per thread.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(it) : nullptr;
    }();
    return iterator.get();
}

}  // namespace

std::size_t characterCount(std::string_view utf8) {
    if (utf8.empty()) {
        return 0;
    }
    icu::BreakIterator* it = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (it == nullptr || U_FAILURE(status)) {
        utext_close(text);
        return utf8.size();
    }
    it->setText(text, status);
    std::size_t count = 0;
    if (U_SUCCESS(status)) {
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
    icu::BreakIterator* it = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (it == nullptr || U_FAILURE(status)) {
        utext_close(text);
        return utf8.substr(0, count);
    }
    it->setText(text, status);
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
    it->setText(icu::UnicodeString());
    utext_close(text);
    return utf8.substr(0, end);
}

}  // namespace orvell
