// Reads arbitrary bytes as a tree of script values (texts, Booleans, dates, lists, others) and
// gives it to every reader of the Notes scripting bridge: the only failures allowed are the
// bridge's own ConnectorErrors for a wrong shape and an unnamed new note.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connectors/notes/AppleEventNotesScripting.hpp"
#include "fuzz/FuzzChecks.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"

namespace {

using orvell::ScriptValue;

// Turns the input into a value tree, one byte for the kind and more for its content. Bytes 3, 2,
// 1, 1, 4, 7 give a list of two: true and the integer 7. The bytes are borrowed, not copied.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    // Past the end this gives 0 without moving, so a tree cut short still completes: kind 0 with
    // length 0 is an empty text.
    std::uint8_t next() { return at < size ? data[at++] : 0; }

    ScriptValue value(int depth) {
        switch (next() % 6) {
            case 0: {
                const std::size_t length = next() % 8;
                std::string text;
                for (std::size_t i = 0; i < length; ++i) {
                    text += static_cast<char>(next());
                }
                return text;
            }
            case 1:
                return (next() & 1) != 0;
            case 2:
                // The signed cast allows negative offsets too: byte 0xFF is -1 second, and the
                // range is -128 to 127.
                return ScriptValue::Date(std::chrono::seconds(static_cast<std::int8_t>(next())));
            case 3: {
                ScriptValue::List list;
                // Bounds the recursion: a list at depth 5 is empty and takes no count byte.
                const std::size_t count = depth > 4 ? 0 : next() % 9;
                // Stopping at the end of input keeps a large count from padding the list with
                // empty texts.
                for (std::size_t i = 0; i < count && at < size; ++i) {
                    list.push_back(value(depth + 1));
                }
                return list;
            }
            case 4:
                return std::int64_t{next()};
            default:
                return ScriptValue();
        }
    }
};

// Passes when the body returns or throws a ConnectorError with exactly this message. Other
// exception types aren't caught here and end the run as a crash.
template <class Body>
void allowShapeFailure(Body body, const char* message) {
    try {
        body();
    } catch (const orvell::ConnectorError& error) {
        if (error.errorDescription() != message) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvell::notes::AppleEventNotesScripting;
    Reader reader{data, size};
    const ScriptValue answer = reader.value(0);
    const char* shape = "Notes answered in an unexpected shape.";
    // Called without the wrapper, so readFolders must take a tree of any shape without throwing. A
    // parent id is either absent or non-empty.
    for (const auto& folder : AppleEventNotesScripting::readFolders(answer)) {
        if (folder.parentId && folder.parentId->empty()) {
            std::abort();
        }
    }
    allowShapeFailure([&] { AppleEventNotesScripting::readNotes(answer, "F"); }, shape);
    allowShapeFailure([&] { AppleEventNotesScripting::readPlaintexts(answer); }, shape);
    // These three readers have no permitted failure either: an exception from one, even a
    // ConnectorError, is a crash.
    AppleEventNotesScripting::readNote(answer);
    AppleEventNotesScripting::readText(answer);
    AppleEventNotesScripting::readTexts(answer);
    allowShapeFailure([&] { AppleEventNotesScripting::readCreatedId(answer); },
                      "Notes didn't say which note it made.");
    return 0;
}
