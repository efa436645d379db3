#pragma once

// ScriptHost: runs one handler of a script inside an app that can be scripted, as an Apple event
// to a compiled script would, and answers whether the app may be automated at all. The source
// names the script; the handler name travels in lower case; the arguments are texts handed over
// as values, never put into the source. An answer is one of: the script did not load, it did
// not compile, it ran and gave a value, or it failed with an error (with a number when it had
// one). Implementations are the stand-in apps of the connectors (Messages, Notes).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/protocol/connector/ConnectorManifest.hpp"

namespace orvell {

// A value a handler answers: nothing, a text, a whole number, a real number, a Boolean, a date,
// a list or a record (named values).
struct ScriptValue {
    using Date = std::chrono::system_clock::time_point;
    using List = std::vector<ScriptValue>;
    using Record = std::map<std::string, ScriptValue>;
    using Storage =
        std::variant<std::monostate, std::string, std::int64_t, double, bool, Date, List, Record>;

    Storage value{};

    ScriptValue() = default;
    ScriptValue(std::string text) : value(std::move(text)) {}
    ScriptValue(const char* text) : value(std::string(text)) {}
    ScriptValue(std::int64_t number) : value(number) {}
    ScriptValue(int number) : value(std::int64_t{number}) {}
    ScriptValue(double number) : value(number) {}
    ScriptValue(bool flag) : value(flag) {}
    ScriptValue(Date date) : value(date) {}
    ScriptValue(List list) : value(std::move(list)) {}
    ScriptValue(Record record) : value(std::move(record)) {}

    bool isNone() const { return std::holds_alternative<std::monostate>(value); }
    const std::string* ifText() const { return std::get_if<std::string>(&value); }
    const std::int64_t* ifInteger() const { return std::get_if<std::int64_t>(&value); }
    const double* ifReal() const { return std::get_if<double>(&value); }
    const bool* ifBoolean() const { return std::get_if<bool>(&value); }
    const Date* ifDate() const { return std::get_if<Date>(&value); }
    const List* ifList() const { return std::get_if<List>(&value); }
    const Record* ifRecord() const { return std::get_if<Record>(&value); }

    bool operator==(const ScriptValue&) const = default;
};

struct ScriptRun {
    enum class Status { notLoaded, notCompiled, done, failed };

    Status status = Status::done;
    ScriptValue value{};                      // when done
    std::optional<std::int64_t> errorNumber;  // when failed, if the error had one

    static ScriptRun done(ScriptValue value = {}) { return {Status::done, std::move(value), {}}; }
    static ScriptRun failed(std::optional<std::int64_t> number) {
        return {Status::failed, {}, number};
    }
    static ScriptRun notLoaded() { return {Status::notLoaded, {}, {}}; }
    static ScriptRun notCompiled() { return {Status::notCompiled, {}, {}}; }

    bool operator==(const ScriptRun&) const = default;
};

class ScriptHost {
public:
    // The error numbers of a refused automation: not permitted, and would need consent.
    static constexpr std::int64_t notPermittedError = -1743;
    static constexpr std::int64_t needsConsentError = -1744;
    // No such object (a chat, a note, a folder).
    static constexpr std::int64_t noSuchObjectError = -1728;

    virtual ~ScriptHost() = default;

    // Runs `handler` (lower case) of the script `source` with the texts `arguments`, in order.
    // Blocks until the app has answered.
    virtual ScriptRun run(std::string_view source, std::string_view handler,
                          const std::vector<std::string>& arguments) = 0;

    // Whether this process may automate the app with this bundle identifier; with `ask` the
    // person may be asked now, and the call waits for the answer.
    virtual PermissionStatus automationStatus(std::string_view bundleIdentifier, bool ask) = 0;
};

}  // namespace orvell
