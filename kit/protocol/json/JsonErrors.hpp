#pragma once

// Errors of reading and writing JSON, and the key path they name ("edits[0].newText").
// Messages name the kind of problem and the path only, never the content that was read:
// frames and arguments carry private text.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvell {

// Deeper nesting than this is refused by every reader and writer.
inline constexpr std::size_t kJsonMaxDepth = 512;

// One step of a key path, linked to its parent; lives on the stack of the reader.
class JsonPath {
public:
    JsonPath() = default;

    JsonPath key(std::string_view name) const { return JsonPath(this, name, 0, false); }
    JsonPath index(std::size_t i) const { return JsonPath(this, {}, i, true); }

    // "a.b[2].c"; empty at the root.
    std::string text() const;

private:
    JsonPath(const JsonPath* parent, std::string_view name, std::size_t index, bool isIndex)
        : parent_(parent), name_(name), index_(index), isIndex_(isIndex) {}

    const JsonPath* parent_ = nullptr;
    std::string_view name_;
    std::size_t index_ = 0;
    bool isIndex_ = false;
};

class JsonError : public std::runtime_error {
public:
    JsonError(std::string path, std::string problem);

    // Where the problem is ("" at the root) and what it is ("expected a string").
    const std::string& path() const { return path_; }
    const std::string& problem() const { return problem_; }

    // The same problem one level further out (a key or index put in front of the path).
    void prependKey(std::string_view key);
    void prependIndex(std::size_t index);

    const char* what() const noexcept override { return text_.c_str(); }

private:
    void prependStep(std::string step);
    void rebuild();
    std::string path_;
    std::string problem_;
    std::string text_;
};

// Reading failed: text that is not JSON, too deep, a missing key, a wrong kind, an unknown value.
class JsonReadError : public JsonError {
public:
    using JsonError::JsonError;
    JsonReadError(const JsonPath& path, std::string problem)
        : JsonError(path.text(), std::move(problem)) {}
};

// Writing failed: a NaN or infinite number, a text that is not UTF-8, too deep.
class JsonWriteError : public JsonError {
public:
    using JsonError::JsonError;
};

}  // namespace orvell
