/*
 * Finds photos by the words in their labels and text. Stored content and typed queries go through
 * the same lowercasing and normalisation, so they can be compared byte by byte as UTF-8. The
 * searchable forms are worked out when an entry is set or loaded and stay in memory; save() writes
 * just the original content, as JSON. One mutex guards the entries and the count of unsaved
 * changes, while text preparation, encoding and file access happen outside it.
 */
#include "connectors/photos/PhotoContentIndex.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "platform/files/ApplicationSupport.hpp"
#include "platform/state/CachedStateStore.hpp"

namespace orvell::photos {

namespace {

icu::UnicodeString nfc(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        return text;
    }
    icu::UnicodeString result = normalizer->normalize(text, status);
    return U_FAILURE(status) ? text : result;
}

// Lowercasing can leave text that is no longer in composed form, hence the second pass. The root
// locale keeps the result independent of the machine's language; Turkish rules, for one, would
// turn "I" into a dotless i.
icu::UnicodeString lowered(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text = nfc(text);
    text.toLower(icu::Locale::getRoot());
    return nfc(text);
}

std::string utf8Of(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Splits at spaces and underscores: "Golden_Retriever dog" gives "golden", "retriever" and "dog".
// Going byte by byte works because neither separator occurs inside a multi-byte UTF-8 character.
// Repeated separators add no empty parts.
std::vector<std::string> labelParts(const std::string& label) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : utf8Of(lowered(label))) {
        if (c == ' ' || c == '_') {
            if (!part.empty()) {
                parts.push_back(std::move(part));
                part.clear();
            }
        } else {
            part += c;
        }
    }
    if (!part.empty()) {
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace

std::vector<std::string> photoQueryWords(std::string_view query) {
    const icu::UnicodeString text = lowered(query);
    std::vector<std::string> words;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> graphemes(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
        return words;
    }
    graphemes->setText(text);
    icu::UnicodeString word;
    auto finish = [&] {
        if (!word.isEmpty()) {
            words.push_back(utf8Of(word));
            word.remove();
        }
    };
    std::int32_t start = graphemes->first();
    for (std::int32_t end = graphemes->next(); end != icu::BreakIterator::DONE;
         start = end, end = graphemes->next()) {
        // The first code point decides for the whole grapheme, so an accent held as a separate
        // mark stays with its letter. Anything but a letter or number ends the word: "Café-2024!"
        // gives "café" and "2024".
        const UChar32 first = text.char32At(start);
        if ((U_GET_GC_MASK(first) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) {
            word.append(text, start, end - start);
        } else {
            finish();
        }
    }
    finish();
    return words;
}

// Every word must be found, each on its own, either as the start of a label part or anywhere in
// the text. With the label "golden_retriever" and no text, "gold ret" matches and "triever" does
// not. No words means no match, so a query of punctuation alone finds nothing.
bool PhotoContentIndex::entryMatches(const Entry& entry, const std::vector<std::string>& words) {
    if (words.empty()) {
        return false;
    }
    for (const std::string& word : words) {
        bool found = false;
        for (const auto& parts : entry.labelParts) {
            for (const std::string& part : parts) {
                if (part.starts_with(word)) {
                    found = true;
                    break;
                }
            }
            if (found) {
                break;
            }
        }
        if (!found && entry.text.find(word) == std::string::npos) {
            return false;
        }
    }
    return true;
}

PhotoContentIndex::Entry PhotoContentIndex::entryFor(const PhotoContent& content) {
    Entry entry;
    entry.content = content;
    for (const std::string& label : content.labels) {
        entry.labelParts.push_back(labelParts(label));
    }
    entry.text = utf8Of(lowered(content.text));
    return entry;
}

// Prepares the content afresh on each call, whereas the index reuses its prepared entries.
bool PhotoContent::matches(std::string_view query) const {
    return PhotoContentIndex::entryMatches(PhotoContentIndex::entryFor(*this),
                                           photoQueryWords(query));
}

PhotoContentIndex::PhotoContentIndex(std::optional<std::filesystem::path> url)
    : url_(std::move(url)) {
    if (!url_) {
        return;
    }
    const std::optional<std::string> text = readStateFile(*url_);
    if (!text) {
        return;
    }
    try {
        for (const auto& [key, content] : decodeJson<std::map<std::string, PhotoContent>>(*text)) {
            entries_.emplace(key, entryFor(content));
        }
    } catch (const JsonError&) {
        // JSON that fails to decode leaves an empty index instead of failing construction.
        entries_.clear();
    }
}

std::filesystem::path PhotoContentIndex::defaultURL() {
    return applicationSupportFolder() / "Orvell Photos" / "content-index.json";
}

std::int64_t PhotoContentIndex::count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(entries_.size());
}

std::optional<PhotoContent> PhotoContentIndex::content(const std::string& localIdentifier) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(localIdentifier);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return found->second.content;
}

bool PhotoContentIndex::contains(const std::string& localIdentifier) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(localIdentifier);
}

void PhotoContentIndex::set(const PhotoContent& content, const std::string& localIdentifier) {
    // Prepared before locking, so other threads don't wait for the Unicode work.
    Entry entry = entryFor(content);
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(localIdentifier, std::move(entry));
    ++unsaved_;
}

std::set<std::string> PhotoContentIndex::matching(std::string_view query) const {
    const std::vector<std::string> words = photoQueryWords(query);
    std::set<std::string> result;
    if (words.empty()) {
        return result;
    }
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : entries_) {
        if (entryMatches(entry, words)) {
            result.insert(key);
        }
    }
    return result;
}

void PhotoContentIndex::keepOnly(const std::set<std::string>& localIdentifiers) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!localIdentifiers.contains(it->first)) {
            // erase() hands back the next valid iterator. Each removal counts as a change, so that
            // save() writes the smaller map.
            it = entries_.erase(it);
            ++unsaved_;
        } else {
            ++it;
        }
    }
}

void PhotoContentIndex::save() {
    std::map<std::string, PhotoContent> copy;
    {
        std::lock_guard lock(mutex_);
        if (unsaved_ < 1) {
            return;
        }
        // Reset under the same lock as the copy, so a change made during encoding or writing
        // counts towards the next save.
        unsaved_ = 0;
        for (const auto& [key, entry] : entries_) {
            copy.emplace(key, entry.content);
        }
    }
    if (!url_) {
        return;
    }
    std::string text;
    try {
        text = encodeJson(copy);
    } catch (const JsonError&) {
        return;
    }
    writeStateFile(*url_, text);
}

}  // namespace orvell::photos
