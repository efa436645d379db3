// Reads arbitrary bytes as the arguments of every Messages and Notes tool: reading must either
// fail with a JsonReadError or give a record that writes and reads back to an equal record.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzChecks.hpp"
#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "kit/schemas/MessagesSchema.hpp"
#include "kit/schemas/NotesSchema.hpp"

namespace {

template <class T>
void check(const orvell::JSONValue& arguments) {
    orvell::fuzzing::expectWrittenReadsBack(
        arguments, [](const orvell::JSONValue& v) { return v.decoded<T>(); },
        [](const T& record) {
            return orvell::readJson(orvell::writeJson(orvell::JSONValue::encoding(record)));
        });
}

template <class... T>
void checkAll(const orvell::JSONValue& arguments) {
    (check<T>(arguments), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto arguments = orvell::fuzzing::readJsonIfValid(orvell::fuzzing::inputText(data, size));
    if (!arguments) {
        return 0;
    }
    using namespace orvell;
    checkAll<ListChatsArguments, ReadChatArguments, SearchMessagesArguments, ReadMessagesArguments,
             SendMessageArguments, StartChatArguments, ViewMessagePhotosArguments,
             MessageReceivedEventData>(*arguments);
    checkAll<ListNoteFoldersArguments, ListNotesArguments, SearchNotesArguments, ReadNoteArguments,
             CreateNoteArguments, UpdateNoteArguments, MoveNoteArguments, DeleteNoteArguments>(
        *arguments);
    return 0;
}
