#pragma once

// The one mechanism by which records get their JSON form.
//
// A record is a plain aggregate that lists each member once, with its JSON key:
//
//   struct CallAgent {
//       std::string agentId;
//       std::string name;
//       bool operator==(const CallAgent&) const = default;
//       static constexpr auto jsonFields() {
//           return std::tuple{field("agentId", &CallAgent::agentId), field("name",
//           &CallAgent::name)};
//       }
//   };
//
// Whether a key is required follows from the member's type: a std::optional member is optional
// (absent or null reads as none), every other member is required. A FieldRule changes that per
// field (see below). Reading starts from a value-initialised record, so default member
// initialisers are the defaults that FieldRule::defaultWhenMissing keeps. A record may define
// `void afterJsonRead()` or `void afterJsonRead(const JsonPath&)` to clamp or check what was read
// (it may throw JsonReadError).
//
// Value rules: integers accept JSON integers in range and finite integral numbers (5.0);
// fractions, Booleans, texts and out-of-range values fail. Doubles accept any number; a NaN or an
// infinity fails writing. Texts must be strings; enumerations match their wire texts exactly.
//
// A type with a hand-written form specialises JsonCodec<T> with
//   static T read(const JSONValue&, const JsonPath&);   static JSONValue write(const T&);

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kit/protocol/json/JSONValue.hpp"
#include "kit/protocol/json/JsonEnum.hpp"
#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"

namespace orvell {

enum class FieldRule : std::uint8_t {
    // Non-optional: the key is required. Optional: absent or null reads as none; none is left out.
    standard,
    // Optional only: like standard, but none is written as null.
    nullWhenUnset,
    // Absent or null keeps the default; an optional member that is none is written as null.
    defaultWhenMissing,
    // Optional only: absent keeps the default, null reads as none, none is written as null
    // (a limit whose null means "no limit").
    defaultWhenAbsent,
    // Absent, null, or a value that does not read keeps the default; never fails.
    lenient,
    // A list of enumeration texts only: absent or null keeps the default; a text that names no
    // case is left out (order and duplicates of the rest stay); a non-list or a non-text element
    // still fails.
    knownCasesOnly,
};

template <class T, class M>
struct JsonField {
    std::string_view key;
    M T::*member;
    FieldRule rule;
};

template <class T, class M>
constexpr JsonField<T, M> field(std::string_view key, M T::*member,
                                FieldRule rule = FieldRule::standard) {
    return JsonField<T, M>{key, member, rule};
}

template <class T>
struct JsonCodec;  // specialised below and by records with a hand-written form

template <class T>
concept JsonRecord = requires {
    T::jsonFields();
};

// ---- non-template helpers (JsonRecord.cpp) ----
namespace json_detail {

[[noreturn]] void throwWrongKind(const JsonPath& path, std::string_view expected);
[[noreturn]] void throwMissingKey(const JsonPath& path);
[[noreturn]] void throwUnknownValue(const JsonPath& path);
[[noreturn]] void throwOutOfRange(const JsonPath& path);
std::int64_t readInt64(const JSONValue& value, const JsonPath& path);
const JSONObject& requireObject(const JSONValue& value, const JsonPath& path);
const JSONArray& requireArray(const JSONValue& value, const JsonPath& path);
const std::string& requireString(const JSONValue& value, const JsonPath& path);
JSONValue writeDouble(double value);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsCaseList : std::false_type {};
template <WireEnum E>
struct IsCaseList<std::vector<E>> : std::true_type {};

}  // namespace json_detail

// ---- entry points ----

template <class T>
JSONValue toJson(const T& value) {
    return JsonCodec<T>::write(value);
}

template <class T>
T fromJson(const JSONValue& value) {
    return JsonCodec<T>::read(value, JsonPath{});
}

template <class T>
T fromJson(const JSONValue& value, const JsonPath& path) {
    return JsonCodec<T>::read(value, path);
}

// Text forms: throw JsonWriteError / JsonReadError.
template <class T>
std::string encodeJson(const T& value, JsonStyle style = {}) {
    return writeJson(toJson(value), style);
}

template <class T>
T decodeJson(std::string_view text) {
    return fromJson<T>(readJson(text));
}

template <class T>
JSONValue JSONValue::encoding(const T& record) {
    return JsonCodec<T>::write(record);
}

template <class T>
T JSONValue::decoded() const {
    return JsonCodec<T>::read(*this, JsonPath{});
}

// ---- scalar codecs ----

template <>
struct JsonCodec<JSONValue> {
    static JSONValue read(const JSONValue& v, const JsonPath&) { return v; }
    static JSONValue write(const JSONValue& v) { return v; }
};

template <>
struct JsonCodec<JSONObject> {
    static JSONObject read(const JSONValue& v, const JsonPath& p) {
        return json_detail::requireObject(v, p);
    }
    static JSONValue write(const JSONObject& v) { return JSONValue(v); }
};

template <>
struct JsonCodec<JSONArray> {
    static JSONArray read(const JSONValue& v, const JsonPath& p) {
        return json_detail::requireArray(v, p);
    }
    static JSONValue write(const JSONArray& v) { return JSONValue(v); }
};

template <>
struct JsonCodec<bool> {
    static bool read(const JSONValue& v, const JsonPath& p) {
        if (auto b = v.boolValue()) {
            return *b;
        }
        json_detail::throwWrongKind(p, "a Boolean");
    }
    static JSONValue write(bool v) { return JSONValue(v); }
};

template <>
struct JsonCodec<std::string> {
    static std::string read(const JSONValue& v, const JsonPath& p) {
        return json_detail::requireString(v, p);
    }
    static JSONValue write(const std::string& v) { return JSONValue(v); }
};

template <>
struct JsonCodec<double> {
    static double read(const JSONValue& v, const JsonPath& p) {
        if (auto* n = v.ifNumber()) {
            return n->value;
        }
        json_detail::throwWrongKind(p, "a number");
    }
    static JSONValue write(double v) { return json_detail::writeDouble(v); }
};

template <class I>
requires(std::is_integral_v<I>&& std::is_signed_v<I> &&
         !std::is_same_v<I, bool>) struct JsonCodec<I> {
    static I read(const JSONValue& v, const JsonPath& p) {
        const std::int64_t x = json_detail::readInt64(v, p);
        if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) {
            json_detail::throwOutOfRange(p);
        }
        return static_cast<I>(x);
    }
    static JSONValue write(I v) { return JSONValue(static_cast<std::int64_t>(v)); }
};

template <WireEnum E>
struct JsonCodec<E> {
    static E read(const JSONValue& v, const JsonPath& p) {
        const std::string& text = json_detail::requireString(v, p);
        if (auto e = fromRawValue<E>(text)) {
            return *e;
        }
        if constexpr (LenientWireEnum<E>) {
            return JsonEnum<E>::unknown;
        } else {
            json_detail::throwUnknownValue(p);
        }
    }
    static JSONValue write(E v) { return JSONValue(rawValue(v)); }
};

// ---- containers ----

template <class T>
struct JsonCodec<std::optional<T>> {
    static std::optional<T> read(const JSONValue& v, const JsonPath& p) {
        if (v.isNull()) {
            return std::nullopt;
        }
        return JsonCodec<T>::read(v, p);
    }
    static JSONValue write(const std::optional<T>& v) {
        return v ? JsonCodec<T>::write(*v) : JSONValue(nullptr);
    }
};

template <class T>
struct JsonCodec<std::vector<T>> {
    static std::vector<T> read(const JSONValue& v, const JsonPath& p) {
        const JSONArray& a = json_detail::requireArray(v, p);
        std::vector<T> out;
        out.reserve(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            out.push_back(JsonCodec<T>::read(a[i], p.index(i)));
        }
        return out;
    }
    static JSONValue write(const std::vector<T>& v) {
        JSONArray::Storage out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            try {
                out.push_back(JsonCodec<T>::write(v[i]));
            } catch (JsonWriteError& e) {
                e.prependIndex(i);
                throw;
            }
        }
        return JSONValue(JSONArray(std::move(out)));
    }
};

template <class T>
struct JsonCodec<std::map<std::string, T>> {
    static std::map<std::string, T> read(const JSONValue& v, const JsonPath& p) {
        const JSONObject& o = json_detail::requireObject(v, p);
        std::map<std::string, T> out;
        for (const auto& [key, member] : o) {
            out.emplace_hint(out.end(), key, JsonCodec<T>::read(member, p.key(key)));
        }
        return out;
    }
    static JSONValue write(const std::map<std::string, T>& v) {
        JSONObject::Storage out;
        out.reserve(v.size());
        for (const auto& [key, member] : v) {
            try {
                out.emplace_back(key, JsonCodec<T>::write(member));
            } catch (JsonWriteError& e) {
                e.prependKey(key);
                throw;
            }
        }
        return JSONValue(JSONObject::fromMembers(std::move(out)));
    }
};

// ---- records ----

namespace json_detail {

// The members whose wire texts the list names, in list order; other texts are left out.
template <WireEnum E>
std::vector<E> readKnownCases(const JSONValue& v, const JsonPath& p) {
    const JSONArray& a = requireArray(v, p);
    std::vector<E> out;
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (auto e = fromRawValue<E>(requireString(a[i], p.index(i)))) {
            out.push_back(*e);
        }
    }
    return out;
}

// Whether each field's rule can apply to its member's type (checked when a record is compiled).
template <class T, class M>
constexpr bool ruleFitsMember(const JsonField<T, M>& f) {
    return f.rule != FieldRule::knownCasesOnly || IsCaseList<M>::value;
}

template <class T>
constexpr bool fieldRulesFit() {
    return std::apply([](const auto&... f) { return (ruleFitsMember(f) && ...); }, T::jsonFields());
}

template <class T, class M>
void readField(T& out, const JSONObject& object, const JsonField<T, M>& f, const JsonPath& path) {
    const JSONValue* v = object.find(f.key);
    const JsonPath here = path.key(f.key);
    M& member = out.*f.member;
    const bool missing = v == nullptr || v->isNull();
    if constexpr (IsOptional<M>::value) {
        using Inner = typename M::value_type;
        if (v == nullptr) {
            if (f.rule == FieldRule::standard || f.rule == FieldRule::nullWhenUnset) {
                member = std::nullopt;
            }
            return;
        }
        if (v->isNull()) {
            if (f.rule != FieldRule::defaultWhenMissing && f.rule != FieldRule::lenient) {
                member = std::nullopt;
            }
            return;
        }
        if (f.rule == FieldRule::lenient) {
            try {
                member = JsonCodec<Inner>::read(*v, here);
            } catch (const JsonReadError&) {
            }
            return;
        }
        member = JsonCodec<Inner>::read(*v, here);
    } else {
        if (missing && (f.rule == FieldRule::defaultWhenMissing || f.rule == FieldRule::lenient ||
                        f.rule == FieldRule::knownCasesOnly)) {
            return;
        }
        if constexpr (IsCaseList<M>::value) {
            if (f.rule == FieldRule::knownCasesOnly) {
                member = readKnownCases<typename M::value_type>(*v, here);
                return;
            }
        }
        if (v == nullptr) {
            throwMissingKey(here);
        }
        if (f.rule == FieldRule::lenient) {
            try {
                member = JsonCodec<M>::read(*v, here);
            } catch (const JsonReadError&) {
            }
            return;
        }
        member = JsonCodec<M>::read(*v, here);
    }
}

template <class T, class M>
void writeField(JSONObject::Storage& out, const T& record, const JsonField<T, M>& f) {
    const M& member = record.*f.member;
    try {
        if constexpr (IsOptional<M>::value) {
            using Inner = typename M::value_type;
            if (!member) {
                if (f.rule != FieldRule::standard) {
                    out.emplace_back(std::string(f.key), JSONValue(nullptr));
                }
                return;
            }
            out.emplace_back(std::string(f.key), JsonCodec<Inner>::write(*member));
        } else {
            out.emplace_back(std::string(f.key), JsonCodec<M>::write(member));
        }
    } catch (JsonWriteError& e) {
        e.prependKey(f.key);
        throw;
    }
}

}  // namespace json_detail

template <JsonRecord T>
struct JsonCodec<T> {
    static T read(const JSONValue& v, const JsonPath& p) {
        static_assert(json_detail::fieldRulesFit<T>(),
                      "FieldRule::knownCasesOnly needs a std::vector of an enumeration");
        const JSONObject& object = json_detail::requireObject(v, p);
        T out{};
        std::apply([&](const auto&... f) { (json_detail::readField(out, object, f, p), ...); },
                   T::jsonFields());
        if constexpr (requires(T & t) { t.afterJsonRead(p); }) {
            out.afterJsonRead(p);
        } else if constexpr (requires(T & t) { t.afterJsonRead(); }) {
            out.afterJsonRead();
        }
        return out;
    }

    static JSONValue write(const T& record) {
        constexpr auto fields = T::jsonFields();
        JSONObject::Storage out;
        out.reserve(std::tuple_size_v<decltype(fields)>);
        std::apply([&](const auto&... f) { (json_detail::writeField(out, record, f), ...); },
                   fields);
        return JSONValue(JSONObject::fromMembers(std::move(out)));
    }
};

}  // namespace orvell
