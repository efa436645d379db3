// Reads arbitrary bytes as each rule set and as a saved book of held policies. Reading must either
// fail with a JsonReadError or give rules whose written form reads back to the same rules.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzChecks.hpp"
#include "kit/protocol/policy/BrowserRules.hpp"
#include "kit/protocol/policy/FilesRules.hpp"
#include "kit/protocol/policy/HeldPolicyBook.hpp"
#include "kit/protocol/policy/MessagesRules.hpp"
#include "kit/protocol/policy/NotesRules.hpp"
#include "kit/protocol/policy/PhotosRules.hpp"
#include "kit/protocol/policy/RemindersRules.hpp"

namespace {

template <class T>
void readAndWriteBack(const orvell::JSONValue& value) {
    orvell::fuzzing::expectWrittenReadsBack(
        value, [](const orvell::JSONValue& v) { return orvell::fromJson<T>(v); },
        [](const T& rules) { return orvell::toJson(rules); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = orvell::fuzzing::readJsonIfValid(orvell::fuzzing::inputText(data, size));
    if (!value) {
        return 0;
    }
    readAndWriteBack<orvell::MessagesRules>(*value);
    readAndWriteBack<orvell::PhotosRules>(*value);
    readAndWriteBack<orvell::FilesRules>(*value);
    readAndWriteBack<orvell::NotesRules>(*value);
    readAndWriteBack<orvell::RemindersRules>(*value);
    readAndWriteBack<orvell::BrowserRules>(*value);
    readAndWriteBack<orvell::HeldPolicyBook<orvell::PhotosRules>>(*value);
    readAndWriteBack<orvell::HeldPolicyBook<orvell::FilesRules>>(*value);
    return 0;
}
