#pragma once

// JSONValue: the system's one dynamic JSON value (null, Boolean, number, text, array, object).
//
// Arrays and objects are shared and copied on write, so copying a value is cheap and copies stay
// independent. Objects keep their keys sorted (byte order), which is the order every writer uses.
// Numbers are doubles; a number also remembers an exact 64-bit integer when it was read from an
// integer literal or made from a C++ integer, so integer record fields survive a round trip
// through a JSONValue without losing digits.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orvell {

class JSONValue;

// A JSON number: a double, plus the exact integer when one is known.
struct JSONNumber {
    enum class Origin : std::uint8_t {
        floating,       // a double; written by the dynamic-value rule
        parsedInteger,  // read from an integer literal; written by the dynamic-value rule
        integer,        // made from a C++ integer (a record field); written exactly
    };

    double value = 0;
    std::int64_t exact = 0;  // meaningful unless origin is floating
    Origin origin = Origin::floating;

    bool hasExactInteger() const { return origin != Origin::floating; }
};

// An ordered list of values, shared and copied on write.
class JSONArray {
public:
    using Storage = std::vector<JSONValue>;
    using const_iterator = Storage::const_iterator;

    JSONArray() = default;
    JSONArray(std::initializer_list<JSONValue> values);
    explicit JSONArray(Storage values);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const JSONValue& operator[](std::size_t index) const;
    const_iterator begin() const;
    const_iterator end() const;
    const Storage& elements() const;

    void push_back(JSONValue value);

    friend bool operator==(const JSONArray& a, const JSONArray& b);

private:
    Storage& mutableStorage();
    std::shared_ptr<const Storage> storage_;  // null while empty
};

// A map from text keys to values, kept sorted by key (byte order), shared and copied on write.
class JSONObject {
public:
    using Member = std::pair<std::string, JSONValue>;
    using Storage = std::vector<Member>;
    using const_iterator = Storage::const_iterator;

    JSONObject() = default;
    JSONObject(std::initializer_list<Member> members);
    // Members in any order; of two members with one key the later wins.
    static JSONObject fromMembers(Storage members);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const_iterator begin() const;
    const_iterator end() const;

    // The value under the key, or null when the object has no such key.
    const JSONValue* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    void set(std::string key, JSONValue value);
    bool erase(std::string_view key);

    friend bool operator==(const JSONObject& a, const JSONObject& b);

private:
    Storage& mutableStorage();
    std::shared_ptr<const Storage> storage_;  // null while empty
};

class JSONValue {
public:
    // The six cases, in their documented order.
    enum class Kind : std::uint8_t { boolean, number, string, array, object, null };

    JSONValue() noexcept = default;
    JSONValue(std::nullptr_t) noexcept {}
    JSONValue(bool value) : storage_(value) {}
    JSONValue(double value) : storage_(JSONNumber{value, 0, JSONNumber::Origin::floating}) {}
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) JSONValue(I value)
        : storage_(integerNumber(value)) {}
    JSONValue(JSONNumber value) : storage_(value) {}
    JSONValue(std::string value) : storage_(std::move(value)) {}
    JSONValue(std::string_view value) : storage_(std::string(value)) {}
    JSONValue(const char* value) : storage_(std::string(value)) {}
    JSONValue(JSONArray value) : storage_(std::move(value)) {}
    JSONValue(JSONObject value) : storage_(std::move(value)) {}

    Kind kind() const;
    bool isNull() const { return std::holds_alternative<std::nullptr_t>(storage_); }
    bool isBool() const { return std::holds_alternative<bool>(storage_); }
    bool isNumber() const { return std::holds_alternative<JSONNumber>(storage_); }
    bool isString() const { return std::holds_alternative<std::string>(storage_); }
    bool isArray() const { return std::holds_alternative<JSONArray>(storage_); }
    bool isObject() const { return std::holds_alternative<JSONObject>(storage_); }

    // The payload of one case, or none (a null pointer) for every other case.
    std::optional<bool> boolValue() const;
    std::optional<double> numberValue() const;
    std::optional<std::string> stringValue() const;
    std::optional<JSONArray> arrayValue() const;
    std::optional<JSONObject> objectValue() const;

    const JSONNumber* ifNumber() const { return std::get_if<JSONNumber>(&storage_); }
    const std::string* ifString() const { return std::get_if<std::string>(&storage_); }
    const JSONArray* ifArray() const { return std::get_if<JSONArray>(&storage_); }
    const JSONObject* ifObject() const { return std::get_if<JSONObject>(&storage_); }

    // The value under a key of an object; null for a missing key or a value that is no object.
    const JSONValue* find(std::string_view key) const;

    // Same case with equal payloads; numbers compare as doubles (NaN equals nothing).
    friend bool operator==(const JSONValue& a, const JSONValue& b);

    // The JSON form of any record (defined in JsonRecord.hpp).
    template <class T>
    static JSONValue encoding(const T& record);
    // This value read as a record of type T; throws JsonReadError (defined in JsonRecord.hpp).
    template <class T>
    T decoded() const;

private:
    template <class I>
    static JSONNumber integerNumber(I v) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
            if (v > static_cast<I>(INT64_MAX)) {
                return JSONNumber{static_cast<double>(v), 0, JSONNumber::Origin::floating};
            }
        }
        const auto exact = static_cast<std::int64_t>(v);
        return JSONNumber{static_cast<double>(exact), exact, JSONNumber::Origin::integer};
    }

    std::variant<std::nullptr_t, bool, JSONNumber, std::string, JSONArray, JSONObject> storage_;
};

// ---- inline definitions that need JSONValue complete ----

inline JSONArray::JSONArray(std::initializer_list<JSONValue> values)
    : storage_(values.size() ? std::make_shared<const Storage>(values) : nullptr) {}

inline JSONArray::JSONArray(Storage values)
    : storage_(values.empty() ? nullptr : std::make_shared<const Storage>(std::move(values))) {}

inline std::size_t JSONArray::size() const {
    return storage_ ? storage_->size() : 0;
}

inline const JSONValue& JSONArray::operator[](std::size_t index) const {
    return (*storage_)[index];
}

inline const JSONArray::Storage& JSONArray::elements() const {
    static const Storage empty;
    return storage_ ? *storage_ : empty;
}

inline JSONArray::const_iterator JSONArray::begin() const {
    return elements().begin();
}
inline JSONArray::const_iterator JSONArray::end() const {
    return elements().end();
}

inline std::size_t JSONObject::size() const {
    return storage_ ? storage_->size() : 0;
}

}  // namespace orvell
