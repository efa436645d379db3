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

}  // namespace orvell
