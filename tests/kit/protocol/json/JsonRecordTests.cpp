/*
 * Checks how C++ structs and enums are read from JSON and written back through the field and case
 * tables they declare. The sample types below each use different field rules, so the tests can
 * tell apart an absent key, a null, a wrong kind and an unknown text. Reading looks up each listed
 * key, converts it to the member's type and then lets the record adjust itself; writing takes the
 * members as they stand. Failures carry the path of the key that caused them.
 */
#include "kit/protocol/json/JsonRecord.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

// The enumerator names differ from their JSON texts, so a match can only come from the case tables
// below.
enum class Colour { red, darkBlue };
enum class Mood { calm, angry, unknownMood };

}  // namespace

// The unnamed namespace is closed before this point because a template can only be specialised in
// a namespace that encloses it.
template <>
struct JsonEnum<Colour> {
    static constexpr std::array<EnumCase<Colour>, 2> cases{{
        {Colour::red, "RED"},
        {Colour::darkBlue, "DARK_BLUE"},
    }};
};

template <>
struct JsonEnum<Mood> {
    static constexpr std::array<EnumCase<Mood>, 3> cases{{
        {Mood::calm, "CALM"},
        {Mood::angry, "ANGRY"},
        {Mood::unknownMood, "UNKNOWN"},
    }};
    // Having this member is what makes the table lenient: a text outside the table reads as this
    // case, where Colour, which has no such member, fails.
    static constexpr Mood unknown = Mood::unknownMood;
};

namespace {

// Used as the element type of a list, so that error paths through an index and a nested key can be
// checked.
struct Edit {
    std::string oldText;
    std::string newText;
    bool operator==(const Edit&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("oldText", &Edit::oldText), field("newText", &Edit::newText)};
    }
};

// Holds one member of each kind the tables support, all under the default field rule except
// "agent". The optionals may be missing from the text; any other key must be present.
struct Sample {
    std::string id;
    std::int64_t count = 0;
    double ratio = 0;
    Colour colour = Colour::red;
    std::optional<std::string> note;   // left out when none
    std::optional<std::string> agent;  // written as null when none
    std::vector<Edit> edits;
    std::map<std::string, std::string> tags;
    std::optional<Mood> mood;
    std::string renamed;  // travels as "repeat"

    // Compares all members, so one comparison covers the whole record after a trip through JSON.
    bool operator==(const Sample&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("id", &Sample::id),
            field("count", &Sample::count),
            field("ratio", &Sample::ratio),
            field("colour", &Sample::colour),
            field("note", &Sample::note),
            field("agent", &Sample::agent, FieldRule::nullWhenUnset),
            field("edits", &Sample::edits),
            field("tags", &Sample::tags),
            field("mood", &Sample::mood),
            field("repeat", &Sample::renamed),
        };
    }
};

// A rule set: absent or null keys keep their defaults, a limit's null means "no limit", one
// key never fails, and reading clamps.
struct Rules {
    bool allowSend = false;
    std::int64_t perCall = 4;
    // Has three outcomes: an absent key keeps 365, a number replaces it and null clears it. This
    // is why its rule is defaultWhenAbsent; defaultWhenMissing would turn a null back into the
    // default.
    std::optional<std::int64_t> windowDays = 365;
    Colour colour = Colour::darkBlue;
    std::vector<std::string> ids;

    bool operator==(const Rules&) const = default;
    // Runs once the fields are read, so 0 becomes 1 and 50 becomes 10 without an error. It has no
    // part in writing.
    void afterJsonRead() { perCall = std::clamp<std::int64_t>(perCall, 1, 10); }
    static constexpr auto jsonFields() {
        return std::tuple{
            field("allowSend", &Rules::allowSend, FieldRule::defaultWhenMissing),
            field("perCall", &Rules::perCall, FieldRule::defaultWhenMissing),
            field("windowDays", &Rules::windowDays, FieldRule::defaultWhenAbsent),
            field("colour", &Rules::colour, FieldRule::lenient),
            field("ids", &Rules::ids, FieldRule::defaultWhenMissing),
        };
    }
};

// A list of enumeration texts that forgives texts it does not know.
struct Palette {
    // Starts with both colours, which lets the tests tell a default that was kept from a list that
    // was read and came out empty.
    std::vector<Colour> colours{Colour::red, Colour::darkBlue};
    bool operator==(const Palette&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("colours", &Palette::colours, FieldRule::knownCasesOnly)};
    }
};

// An int is narrower than the 64-bit integer used elsewhere, so this record shows that the range
// check follows the member's own type.
struct Narrow {
    int small = 0;
    static constexpr auto jsonFields() { return std::tuple{field("small", &Narrow::small)}; }
};

// Keys are sorted and there is no white space, matching the writer's own form, so encoding the
// decoded record must give back exactly this text.
const char* kFullSample =
    R"({"agent":"a1","colour":"DARK_BLUE","count":7,"edits":[{"newText":"n","oldText":"o"}],"id":"x/y","mood":"CALM","note":"hi","ratio":0.5,"repeat":"r","tags":{"k":"v"}})";

TEST(JsonRecordTest, FullRecordReadsAndWritesBack) {
    const Sample s = decodeJson<Sample>(kFullSample);
    EXPECT_EQ(s.id, "x/y");
    EXPECT_EQ(s.count, 7);
    EXPECT_EQ(s.colour, Colour::darkBlue);
    EXPECT_EQ(s.note, "hi");
    EXPECT_EQ(s.edits.at(0).newText, "n");
    EXPECT_EQ(s.tags.at("k"), "v");
    EXPECT_EQ(s.renamed, "r");
    EXPECT_EQ(encodeJson(s), kFullSample);
}

TEST(JsonRecordTest, UnsetOptionalsAreLeftOutOrWrittenAsNull) {
    Sample s;
    s.id = "1";
    // "note" and "mood" are also unset and don't appear, while "agent" is written as null because
    // of its nullWhenUnset rule.
    EXPECT_EQ(
        encodeJson(s),
        R"({"agent":null,"colour":"RED","count":0,"edits":[],"id":"1","ratio":0,"repeat":"","tags":{}})");
    const JSONValue v = JSONValue::encoding(s);
    EXPECT_FALSE(v.ifObject()->contains("note"));
    EXPECT_TRUE(v.find("agent")->isNull());
}

TEST(JsonRecordTest, AbsentAndNullOptionalKeysReadAsNone) {
    const char* minimal =
        R"({"colour":"RED","count":1,"edits":[],"id":"i","ratio":1,"repeat":"","tags":{}})";
    const Sample a = decodeJson<Sample>(minimal);
    EXPECT_FALSE(a.note.has_value());
    EXPECT_FALSE(a.agent.has_value());
    const Sample b = decodeJson<Sample>(
        R"({"agent":null,"note":null,"mood":null,"colour":"RED","count":1,"edits":[],"id":"i","ratio":1,"repeat":"","tags":{}})");
    // The first text lacks all three optional keys and the second sets them to null; comparing
    // whole records covers "mood" as well.
    EXPECT_EQ(a, b);
}

TEST(JsonRecordTest, ReadFailuresNameTheKeyPath) {
    struct Case {
        const char* patch;  // replaces one key of the full sample
        const char* path;
    };
    // Most rows give a key the wrong kind; others give a number that doesn't fit, a text in the
    // wrong case or a missing nested key. For lists the path holds the index from 0, so a fault in
    // the second edit is edits[1].newText.
    const Case cases[] = {
        {R"("id":5)", "id"},
        {R"("count":20.5)", "count"},
        {R"("count":true)", "count"},
        {R"("count":"5")", "count"},
        {R"("count":1e19)", "count"},
        {R"("count":9223372036854775808)", "count"},
        {R"("ratio":"0.5")", "ratio"},
        {R"("colour":"red")", "colour"},
        {R"("colour":"Dark_Blue")", "colour"},
        {R"("colour":3)", "colour"},
        {R"("edits":[{"newText":"n","oldText":"o"},{"newText":1,"oldText":"o"}])",
         "edits[1].newText"},
        {R"("edits":[{"oldText":"o"}])", "edits[0].newText"},
        {R"("edits":{})", "edits"},
        {R"("tags":{"k":1})", "tags.k"},
        {R"("note":7)", "note"},
        {R"("id":null)", "id"},
    };
    for (const Case& c : cases) {
        // The object is copied out, since the parsed value is a temporary that is gone after this
        // statement, and the copy is then changed.
        JSONObject object = *readJson(kFullSample).ifObject();
        const JSONObject patch = *readJson(std::string("{") + c.patch + "}").ifObject();
        for (const auto& [k, v] : patch) {
            // Setting an existing key replaces it, so the sample stays valid except for the one
            // key under test and no other failure can come first.
            object.set(k, v);
        }
        try {
            fromJson<Sample>(JSONValue(object));
            // ADD_FAILURE records the problem and lets the loop go on to the remaining rows, where
            // FAIL would leave the test.
            ADD_FAILURE() << "read: " << c.patch;
        } catch (const JsonReadError& e) {
            EXPECT_EQ(e.path(), c.path) << c.patch;
        }
    }
}

TEST(JsonRecordTest, MissingRequiredKeyFailsTheWholeRecord) {
    JSONObject object = *readJson(kFullSample).ifObject();
    object.erase("count");
    try {
        fromJson<Sample>(JSONValue(object));
        FAIL();
    } catch (const JsonReadError& e) {
        // The message is the key path, a colon and the reason.
        EXPECT_EQ(std::string(e.what()), "count: the key is missing");
    }
    // An array is refused as a whole, because a record can only be read from an object.
    EXPECT_THROW(fromJson<Sample>(JSONValue(JSONArray{})), JsonReadError);
}

TEST(JsonRecordTest, IntegerRules) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;  // none: must fail
    };
    // What counts is the value, not the spelling: 5.0 and 5e0 are whole and read as 5, while 20.5
    // is refused rather than rounded. 9223372036854775808 is 2^63, one above the largest 64-bit
    // integer, and fails instead of wrapping around. 9007199254740993 can't be held by a double,
    // so it proves that parsed integers keep their exact digits.
    const Case cases[] = {
        {"5", 5},
        {"5.0", 5},
        {"5e0", 5},
        {"-0.0", 0},
        {"20.5", std::nullopt},
        {"true", std::nullopt},
        {"\"5\"", std::nullopt},
        {"null", std::nullopt},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"1e19", std::nullopt},
        {"-1e19", std::nullopt},
        {"9007199254740993", 9007199254740993},
    };
    for (const Case& c : cases) {
        const JSONValue v = readJson(c.text);
        if (c.value) {
            EXPECT_EQ(fromJson<std::int64_t>(v), *c.value) << c.text;
        } else {
            EXPECT_THROW(fromJson<std::int64_t>(v), JsonReadError) << c.text;
        }
    }
    // 3000000000 fits in 64 bits but is above 2147483647, the largest 32-bit int, so it must fail
    // instead of being cut down.
    EXPECT_THROW(decodeJson<Narrow>(R"({"small":3000000000})"), JsonReadError);
    EXPECT_EQ(decodeJson<Narrow>(R"({"small":-7})").small, -7);
}

TEST(JsonRecordTest, DoublesAcceptIntegersAndRefuseNonFiniteOnWriting) {
    EXPECT_EQ(fromJson<double>(readJson("3")), 3.0);
    EXPECT_EQ(fromJson<double>(readJson("2.25")), 2.25);
    Sample s;
    s.ratio = std::numeric_limits<double>::quiet_NaN();
    try {
        encodeJson(s);
        FAIL();
    } catch (const JsonWriteError& e) {
        EXPECT_EQ(e.path(), "ratio");
    }
    s.ratio = -std::numeric_limits<double>::infinity();
    // toJson already refuses the number while it builds the value, before any text is written.
    EXPECT_THROW(toJson(s), JsonWriteError);
}

TEST(JsonRecordTest, EnumerationsMatchExactly) {
    EXPECT_EQ(fromRawValue<Colour>("DARK_BLUE"), Colour::darkBlue);
    EXPECT_EQ(fromRawValue<Colour>("dark_blue"), std::nullopt);
    EXPECT_EQ(fromRawValue<Colour>(""), std::nullopt);
    EXPECT_EQ(rawValue(Colour::red), "RED");
    // The cases come back in the order of the table.
    EXPECT_EQ(allCases<Colour>(), (std::vector<Colour>{Colour::red, Colour::darkBlue}));
    // A lenient table reads any other text as its stand-in, but still refuses a non-text.
    EXPECT_EQ(fromJson<Mood>(JSONValue("SLEEPY")), Mood::unknownMood);
    EXPECT_EQ(fromJson<Mood>(JSONValue("calm")), Mood::unknownMood);
    EXPECT_THROW(fromJson<Mood>(JSONValue(1)), JsonReadError);
}

TEST(JsonRecordTest, RuleSetReading) {
    struct Case {
        const char* text;
        Rules expected;
    };
    const Rules defaults;
    // The braces fill Rules in member order: allowSend, perCall, windowDays, colour, ids.
    // Comparing whole records also shows that a key in the text leaves the other members at their
    // defaults, and that an unknown key is ignored.
    const Case cases[] = {
        {"{}", defaults},
        {R"({"allowSend":null,"perCall":null,"ids":null,"colour":null})", defaults},
        {R"({"windowDays":null})", Rules{false, 4, std::nullopt, Colour::darkBlue, {}}},
        {R"({"windowDays":30,"allowSend":true})", Rules{true, 4, 30, Colour::darkBlue, {}}},
        {R"({"perCall":0})", Rules{false, 1, 365, Colour::darkBlue, {}}},
        {R"({"perCall":50})", Rules{false, 10, 365, Colour::darkBlue, {}}},
        {R"({"colour":"RED"})", Rules{false, 4, 365, Colour::red, {}}},
        {R"({"colour":"PURPLE","ids":["a"]})", Rules{false, 4, 365, Colour::darkBlue, {"a"}}},
        {R"({"colour":{},"unknownKey":1})", defaults},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeJson<Rules>(c.text), c.expected) << c.text;
    }
    // A default stands in for a missing value, not for a wrong one: a text for a Boolean or a
    // fraction for an integer still fails. The last two are complete documents that aren't
    // objects, so no field rule applies to them.
    const char* failing[] = {R"({"allowSend":"yes"})",
                             R"({"perCall":2.5})",
                             R"({"ids":"a"})",
                             R"({"windowDays":"30"})",
                             "null",
                             "[]"};
    for (const char* text : failing) {
        EXPECT_THROW(decodeJson<Rules>(text), JsonReadError) << text;
    }
    // Every key is written, a limit's none as null; writing does not clamp.
    Rules r;
    r.windowDays.reset();
    r.perCall = 50;
    EXPECT_EQ(
        encodeJson(r),
        R"({"allowSend":false,"colour":"DARK_BLUE","ids":[],"perCall":50,"windowDays":null})");
}

TEST(JsonRecordTest, KnownCasesOnlyLeavesOutUnknownTexts) {
    struct Case {
        const char* text;
        std::vector<Colour> colours;
    };
    // Unknown texts are dropped one by one, while order and repeats are kept: of DARK_BLUE,
    // PURPLE, RED, DARK_BLUE, three remain. If nothing is left the list is empty and doesn't fall
    // back to the default, which only an absent key or a null brings back.
    const Case cases[] = {
        {"{}", {Colour::red, Colour::darkBlue}},
        {R"({"colours":null})", {Colour::red, Colour::darkBlue}},
        {R"({"colours":[]})", {}},
        {R"({"colours":["PURPLE","red"]})", {}},
        {R"({"colours":["DARK_BLUE","PURPLE","RED","DARK_BLUE"]})",
         {Colour::darkBlue, Colour::red, Colour::darkBlue}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeJson<Palette>(c.text).colours, c.colours) << c.text;
    }
    // Only unknown texts are forgiven. An element that isn't a text fails with its index in the
    // incoming list, and so does a value that isn't a list, under the key alone.
    const std::pair<const char*, const char*> failing[] = {
        {R"({"colours":"RED"})", "colours"},
        {R"({"colours":["RED",1]})", "colours[1]"},
        {R"({"colours":[["RED"]]})", "colours[0]"},
    };
    for (const auto& [text, path] : failing) {
        SCOPED_TRACE(text);
        expectReadFails<Palette>(text, path);
    }
    EXPECT_EQ(encodeJson(Palette{{Colour::darkBlue}}), R"({"colours":["DARK_BLUE"]})");
}

TEST(JsonRecordTest, DecodedAndEncodingConvertThroughJSONValue) {
    const JSONValue v = readJson(R"({"small":20.0})");
    EXPECT_EQ(v.decoded<Narrow>().small, 20);
    EXPECT_THROW(readJson(R"({"small":20.5})").decoded<Narrow>(), JsonReadError);
    Sample s;
    // The largest 64-bit integer, 9223372036854775807, would round to 2^63 as a double, so a
    // detour through one anywhere would break the comparisons below.
    s.count = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(JSONValue::encoding(s).decoded<Sample>(), s);
    // 64-bit integers keep every digit through a JSONValue and through text.
    EXPECT_EQ(decodeJson<Sample>(encodeJson(s)).count, s.count);
}

}  // namespace
}  // namespace orvell
