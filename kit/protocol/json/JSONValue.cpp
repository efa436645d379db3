/*
 * Gives arrays and objects the behaviour of plain values over shared storage: a change first takes
 * a private copy if anyone else holds the block. Null storage stands for an empty container.
 * Objects keep their members sorted by key and without duplicates, and lookup, insertion and
 * comparison all depend on that. JSONValue builds on both and picks its behaviour by the
 * alternative its variant holds.
 */
#include "kit/protocol/json/JSONValue.hpp"

#include <algorithm>

namespace orvell {

namespace {

// The binary searches below compare keys with the same "<"; a different order here would make them
// miss members.
bool keyLess(const JSONObject::Member& a, const JSONObject::Member& b) {
    return a.first < b.first;
}

}  // namespace

// ---- JSONArray ----

JSONArray::Storage& JSONArray::mutableStorage() {
    if (!storage_) {
        storage_ = std::make_shared<const Storage>();
    } else if (storage_.use_count() != 1) {
        storage_ = std::make_shared<const Storage>(*storage_);
    }
    // The storage is ours alone now; it is const only towards sharers.
    return const_cast<Storage&>(*storage_);
}

// The value is taken by value, so an element of this same array may be passed: it is copied before
// the storage is replaced or grows.
void JSONArray::push_back(JSONValue value) {
    mutableStorage().push_back(std::move(value));
}

bool operator==(const JSONArray& a, const JSONArray& b) {
    const auto& x = a.elements();
    const auto& y = b.elements();
    if (x.size() != y.size()) {
        return false;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) {
            return false;
        }
    }
    return true;
}

// ---- JSONObject ----

JSONObject::JSONObject(std::initializer_list<Member> members)
    : JSONObject(fromMembers(Storage(members))) {}

JSONObject JSONObject::fromMembers(Storage members) {
    JSONObject result;
    if (members.empty()) {
        return result;
    }
    // Members already in order skip the sort. The sort has to be stable, or the last of several
    // equal keys could end up before an earlier one.
    if (!std::is_sorted(members.begin(), members.end(), keyLess)) {
        std::stable_sort(members.begin(), members.end(), keyLess);
    }
    // Of equal keys keep the last, as a reader that assigns each member in turn would.
    std::size_t out = 0;
    // Compacts in place, with out counting the members kept. Given b=1, a=2, b=3, sorting yields
    // a=2, b=1, b=3; the second b overwrites the first, leaving a=2, b=3.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (out > 0 && members[out - 1].first == members[i].first) {
            members[out - 1].second = std::move(members[i].second);
        } else {
            // Until the first duplicate both indexes are equal, and a member must not be moved
            // onto itself.
            if (out != i) {
                members[out] = std::move(members[i]);
            }
            ++out;
        }
    }
    members.resize(out);
    result.storage_ = std::make_shared<const Storage>(std::move(members));
    return result;
}

JSONObject::const_iterator JSONObject::begin() const {
    static const Storage empty;
    return storage_ ? storage_->begin() : empty.begin();
}

JSONObject::const_iterator JSONObject::end() const {
    static const Storage empty;
    return storage_ ? storage_->end() : empty.end();
}

const JSONValue* JSONObject::find(std::string_view key) const {
    if (!storage_) {
        return nullptr;
    }
    auto it = std::lower_bound(storage_->begin(), storage_->end(), key,
                               [](const Member& m, std::string_view k) { return m.first < k; });
    // The search stops at the first key not less than the one sought, so looking for "b" among "a"
    // and "c" lands on "c"; the key itself must still be checked.
    if (it == storage_->end() || it->first != key) {
        return nullptr;
    }
    return &it->second;
}

JSONObject::Storage& JSONObject::mutableStorage() {
    if (!storage_) {
        storage_ = std::make_shared<const Storage>();
    } else if (storage_.use_count() != 1) {
        storage_ = std::make_shared<const Storage>(*storage_);
    }
    return const_cast<Storage&>(*storage_);
}

void JSONObject::set(std::string key, JSONValue value) {
    // Comes before the search, because it may replace the storage and iterators into the old block
    // would not belong to the new one.
    Storage& s = mutableStorage();
    auto it = std::lower_bound(s.begin(), s.end(), key,
                               [](const Member& m, const std::string& k) { return m.first < k; });
    if (it != s.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        // The search position is where the key belongs, so inserting there keeps the order without
        // another sort.
        s.emplace(it, std::move(key), std::move(value));
    }
}

bool JSONObject::erase(std::string_view key) {
    // Checking first spares an absent key the copy of shared storage.
    if (!find(key)) {
        return false;
    }
    Storage& s = mutableStorage();
    // Searched again in what may be a new block; the key is known to be there, so the iterator can
    // be erased unchecked.
    auto it = std::lower_bound(s.begin(), s.end(), key,
                               [](const Member& m, std::string_view k) { return m.first < k; });
    s.erase(it);
    return true;
}

bool operator==(const JSONObject& a, const JSONObject& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Both sides are sorted with unique keys, so equal objects match pair by pair whatever order
    // their members were added in.
    auto x = a.begin();
    auto y = b.begin();
    for (; x != a.end(); ++x, ++y) {
        if (x->first != y->first || !(x->second == y->second)) {
            return false;
        }
    }
    return true;
}

// ---- JSONValue ----

JSONValue::Kind JSONValue::kind() const {
    // These numbers follow the order of the variant's alternatives; a change there needs the same
    // change here.
    switch (storage_.index()) {
        case 0:
            return Kind::null;
        case 1:
            return Kind::boolean;
        case 2:
            return Kind::number;
        case 3:
            return Kind::string;
        case 4:
            return Kind::array;
        default:
            return Kind::object;
    }
}

std::optional<bool> JSONValue::boolValue() const {
    if (auto* b = std::get_if<bool>(&storage_)) {
        return *b;
    }
    return std::nullopt;
}

std::optional<double> JSONValue::numberValue() const {
    if (auto* n = ifNumber()) {
        return n->value;
    }
    return std::nullopt;
}

std::optional<std::string> JSONValue::stringValue() const {
    if (auto* s = ifString()) {
        return *s;
    }
    return std::nullopt;
}

std::optional<JSONArray> JSONValue::arrayValue() const {
    if (auto* a = ifArray()) {
        return *a;
    }
    return std::nullopt;
}

std::optional<JSONObject> JSONValue::objectValue() const {
    if (auto* o = ifObject()) {
        return *o;
    }
    return std::nullopt;
}

// A value that isn't an object gives null, just as a missing key does.
const JSONValue* JSONValue::find(std::string_view key) const {
    auto* o = ifObject();
    return o ? o->find(key) : nullptr;
}

bool operator==(const JSONValue& a, const JSONValue& b) {
    // Values of different kinds are never equal, and past this check both sides hold the same
    // alternative, which the unchecked dereferences below need.
    if (a.storage_.index() != b.storage_.index()) {
        return false;
    }
    switch (a.kind()) {
        case JSONValue::Kind::null:
            return true;
        case JSONValue::Kind::boolean:
            return std::get<bool>(a.storage_) == std::get<bool>(b.storage_);
        case JSONValue::Kind::number:
            // Compared as numbers, so a value holding NaN is not equal even to itself.
            return a.ifNumber()->value == b.ifNumber()->value;
        case JSONValue::Kind::string:
            return *a.ifString() == *b.ifString();
        case JSONValue::Kind::array:
            return *a.ifArray() == *b.ifArray();
        case JSONValue::Kind::object:
            return *a.ifObject() == *b.ifObject();
    }
    return false;
}

}  // namespace orvell
