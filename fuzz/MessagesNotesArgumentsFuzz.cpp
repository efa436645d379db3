// Reads arbitrary bytes as the arguments of every Messages and Notes tool: reading must either
// fail with a JsonReadError or give a record that writes and reads back to an equal record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/protocol/JsonErrors.hpp"
#include "kit/protocol/JsonText.hpp"
#include "kit/schemas/MessagesSchema.hpp"
#include "kit/schemas/NotesSchema.hpp"

namespace {

template <class T>
void check(const orvell::JSONValue& arguments) {
    T record;
    try {
        record = arguments.decoded<T>();
    } catch (const orvell::JsonReadError&) {
        return;
    }
    const orvell::JSONValue written = orvell::JSONValue::encoding(record);
    if (!(orvell::readJson(orvell::writeJson(written)).decoded<T>() == record)) {
        std::abort();
    }
}

template <class... T>
void checkAll(const orvell::JSONValue& arguments) {
    (check<T>(arguments), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    orvell::JSONValue arguments;
    try {
        arguments = orvell::readJson(text);
    } catch (const orvell::JsonReadError&) {
        return 0;
    }
    using namespace orvell;
    checkAll<ListChatsArguments, ReadChatArguments, SearchMessagesArguments, ReadMessagesArguments,
             SendMessageArguments, StartChatArguments, ViewMessagePhotosArguments,
             MessageReceivedEventData>(arguments);
    checkAll<ListNoteFoldersArguments, ListNotesArguments, SearchNotesArguments, ReadNoteArguments,
             CreateNoteArguments, UpdateNoteArguments, MoveNoteArguments, DeleteNoteArguments>(
        arguments);
    return 0;
}
