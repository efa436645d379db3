/*
 * Exercises the connector's saved state at three levels: its JSON form, the store that loads and
 * saves it as a file, and the codec that turns chat GUIDs into identifiers under the state's key.
 * Most store tests follow one path: build a store on a temporary path, change the state through
 * update(), then open a second store on the same path and compare. That second store matters,
 * because the first one would answer from memory. The random key made by ConnectorState::fresh()
 * links the parts: losing the file means a new key, and a new key means different chat
 * identifiers.
 */
#include "connectors/messages/ConnectorStateStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "connectors/messages/ChatIdentifierCodec.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/crypto/Base64.hpp"
#include "tests/support/JsonFixtures.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::messages {
namespace {

using testing::permissionsOf;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;

// Replaces any earlier content, and creates missing parent folders first, since an ofstream does
// not. The stream is a temporary, so it is flushed and closed before the function returns and a
// store opened next sees the whole text.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

AgentPolicy<MessagesRules> somePolicy() {
    return {"agent-1", "Helper", AccessLevel::write, MessagesRules{}};
}

// A state with something in every member.
ConnectorState fullState() {
    // fresh() draws a new random key on each call, so two results of fullState() are never
    // expected to be equal. Tests therefore keep one result and compare against that copy.
    ConnectorState state = ConnectorState::fresh();
    state.policies.apply({somePolicy()});
    state.rateLimiter.record("agent-1", "Helper", wallTime(1'000), true);
    state.lastScannedRowID = 42;
    state.lastAcknowledgedEventId = "event-7";
    state.sentMessageGUIDs = {"G-1", "G-2"};
    return state;
}

TEST(ConnectorStateTest, FreshStateHasANewKeyAndNothingElse) {
    // Two states are needed to show that the key is generated per call: one alone could not be
    // told from a constant of the right length.
    const ConnectorState a = ConnectorState::fresh();
    const ConnectorState b = ConnectorState::fresh();
    EXPECT_EQ(a.chatIdKey.size(), 32u);
    EXPECT_NE(a.chatIdKey, b.chatIdKey);
    EXPECT_TRUE(a.policies.records.empty());
    EXPECT_TRUE(a.rateLimiter.agents().empty());
    EXPECT_EQ(a.lastScannedRowID, std::nullopt);
    EXPECT_EQ(a.lastAcknowledgedEventId, std::nullopt);
    EXPECT_TRUE(a.sentMessageGUIDs.empty());
    EXPECT_EQ(ConnectorState::maximumRememberedSends, 500u);
}

// Round trips the state with and without its optional members, then checks that the required ones
// cannot be left out. The last argument of each failing case is the path the error must name, so a
// nested fault is reported as rateLimiter.agents.a.name and a wrong root as an empty path. "AAA"
// stands for Base64 without its padding: four characters make a group, so it would need a closing
// "=" to be accepted.
TEST(ConnectorStateTest, JsonForm) {
    const ConnectorState state = fullState();
    const std::string written = encodeJson(state);
    EXPECT_TRUE(decodeJson<ConnectorState>(written) == state);

    ConnectorState bare = state;
    bare.lastScannedRowID.reset();
    bare.lastAcknowledgedEventId.reset();
    const JSONValue bareJson = toJson(bare);
    // An unset optional is left out of the object altogether rather than written as null, and
    // reading must treat the missing member as unset.
    EXPECT_EQ(bareJson.find("lastScannedRowID"), nullptr);
    EXPECT_EQ(bareJson.find("lastAcknowledgedEventId"), nullptr);
    EXPECT_TRUE(decodeJson<ConnectorState>(writeJson(bareJson)) == bare);

    runJsonCases({
        readFails<ConnectorState>("no key", withoutKey(written, "chatIdKey"), "chatIdKey"),
        readFails<ConnectorState>("no policies", withoutKey(written, "policies"), "policies"),
        readFails<ConnectorState>("no limiter", withoutKey(written, "rateLimiter"), "rateLimiter"),
        readFails<ConnectorState>("no sent GUIDs", withoutKey(written, "sentMessageGUIDs"),
                                  "sentMessageGUIDs"),
        readFails<ConnectorState>("key not Base64", withKey(written, "chatIdKey", R"("%%%%")"),
                                  "chatIdKey"),
        readFails<ConnectorState>("key without fill", withKey(written, "chatIdKey", R"("AAA")"),
                                  "chatIdKey"),
        readFails<ConnectorState>("row id a text", withKey(written, "lastScannedRowID", R"("1")"),
                                  "lastScannedRowID"),
        readFails<ConnectorState>(
            "limiter entry without name",
            withKey(written, "rateLimiter", R"({"agents":{"a":{"sentAtMilliseconds":[]}}})"),
            "rateLimiter.agents.a.name"),
        readFails<ConnectorState>("not an object", "[]", ""),
    });
}

TEST(ConnectorStateStoreTest, DefaultURLIsInTheApplicationSupportFolder) {
    TemporaryFolder temp;
    // The default location is derived from XDG_DATA_HOME, so the variable is pointed at the
    // temporary folder for the length of the test and the user's own data folder stays out of it.
    ScopedEnvironment data("XDG_DATA_HOME", temp.path().string());
    EXPECT_EQ(ConnectorStateStore::defaultURL(), temp / "Orvell Messages" / "connector-state.json");
}

// Two folder levels are missing at the start, so the first update has to create them as well as
// the file. The modes checked afterwards leave access to the owner alone: 0700 for the folder and
// 0600 for the file, which holds the key.
TEST(ConnectorStateStoreTest, FirstUpdateWritesAFreshStatePrivately) {
    TemporaryFolder temp;
    const auto url = temp / "Support" / "Orvell Messages" / "connector-state.json";
    ConnectorStateStore store(url);
    EXPECT_EQ(store.url(), url);
    EXPECT_FALSE(std::filesystem::exists(url.parent_path())) << "loading writes nothing";

    // update() hands back what the callback returns, which lets a caller learn the outcome of its
    // change. Callbacks that return nothing are accepted too, as other tests here show.
    const bool applied = store.update([](ConnectorState& state) {
        state.policies.apply({somePolicy()});
        return true;
    });
    EXPECT_TRUE(applied);
    EXPECT_EQ(permissionsOf(url.parent_path()), 0700u);
    EXPECT_EQ(permissionsOf(url), 0600u);

    const JSONValue file = readJson(readFile(url).value());
    const std::string* key = file.find("chatIdKey")->ifString();
    ASSERT_NE(key, nullptr);
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, hence
    // 44 characters including one "=" of padding.
    EXPECT_EQ(key->size(), 44u);
    EXPECT_EQ(base64Decode(*key)->size(), 32u);
    EXPECT_EQ(*file.find("policies"), toJson(store.state().policies));
    // Empty members are still written, as an empty object or array, because reading fails when
    // they are absent. Only the two optional members may be missing from the file.
    EXPECT_EQ(*file.find("rateLimiter"), readJson(R"({"agents":{}})"));
    EXPECT_EQ(*file.find("sentMessageGUIDs"), JSONValue(JSONArray{}));
    EXPECT_EQ(file.find("lastScannedRowID"), nullptr);
    EXPECT_EQ(file.find("lastAcknowledgedEventId"), nullptr);
}

TEST(ConnectorStateStoreTest, ASavedStateLoadsAsItWas) {
    TemporaryFolder temp;
    const auto url = temp / "connector-state.json";
    const ConnectorState saved = fullState();
    {
        ConnectorStateStore store(url);
        // Overwrites the whole state, key included. Without the key the comparison below would
        // fail, as the store began with a random one of its own.
        store.update([&](ConnectorState& state) { state = saved; });
    }
    EXPECT_TRUE(ConnectorStateStore(url).state() == saved);

    // Without the optional cursors, everything else stays.
    writeText(url, withoutKey(withoutKey(encodeJson(saved), "lastScannedRowID"),
                              "lastAcknowledgedEventId"));
    ConnectorState expected = saved;
    expected.lastScannedRowID.reset();
    expected.lastAcknowledgedEventId.reset();
    EXPECT_TRUE(ConnectorStateStore(url).state() == expected);
}

// Each case puts something unusable at the store's path and expects a completely fresh state.
// Loading is all or nothing: the case without sent GUIDs still contains a valid key and policies,
// yet none of them may survive.
TEST(ConnectorStateStoreTest, UnreadableFilesStartFreshWithANewKey) {
    TemporaryFolder temp;
    const ConnectorState saved = fullState();
    const std::string good = encodeJson(saved);
    const auto other = temp / "elsewhere.json";
    writeText(other, good);

    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"not JSON", [](const auto& url) { writeText(url, "not json"); }},
        {"empty", [](const auto& url) { writeText(url, ""); }},
        {"no sent GUIDs",
         [&](const auto& url) { writeText(url, withoutKey(good, "sentMessageGUIDs")); }},
        {"undecodable key",
         [&](const auto& url) { writeText(url, withKey(good, "chatIdKey", R"("@@")")); }},
        {"a link to a good file",
         [&](const auto& url) {
             // The link's target is a valid state, so following the link would bring back the
             // saved key and fail the key comparison below. The folder must exist before the link
             // can be made in it.
             std::filesystem::create_directories(url.parent_path());
             std::filesystem::create_symlink(other, url);
         }},
        {"a folder", [](const auto& url) { std::filesystem::create_directories(url); }},
        {"a FIFO",
         [](const auto& url) {
             std::filesystem::create_directories(url.parent_path());
             // Opening a FIFO for reading normally blocks until a writer appears, and none does
             // here, so a loader that simply opened the path would hang the test. ASSERT_EQ
             // returns only from this lambda, not from the test.
             ASSERT_EQ(::mkfifo(url.c_str(), 0600), 0);
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The running index gives every case its own folder, so a link, folder or FIFO left by one
        // case cannot get in the way of the next.
        const auto url = temp / std::to_string(index++) / "connector-state.json";
        c.make(url);
        ConnectorStateStore store(url);
        const ConnectorState state = store.state();
        EXPECT_EQ(state.chatIdKey.size(), 32u);
        EXPECT_NE(state.chatIdKey, saved.chatIdKey);
        EXPECT_TRUE(state.policies.records.empty());
        EXPECT_TRUE(state.sentMessageGUIDs.empty());
    }

    // The first save replaces what could not be read, and chat identifiers change with the key.
    const auto url = temp / "replaced" / "connector-state.json";
    writeText(url, "not json");
    ConnectorStateStore store(url);
    store.update([](ConnectorState& state) { state.lastScannedRowID = 9; });
    EXPECT_TRUE(ConnectorStateStore(url).state() == store.state());
    // The same GUID gives another identifier once the key is replaced, so identifiers handed out
    // before the loss no longer match.
    EXPECT_NE(ChatIdentifierCodec(store.state().chatIdKey).chatId("G"),
              ChatIdentifierCodec(saved.chatIdKey).chatId("G"));
}

TEST(ConnectorStateStoreTest, AnUpdateThatChangesNothingStillRewrites) {
    TemporaryFolder temp;
    const auto url = temp / "connector-state.json";
    ConnectorStateStore store(url);
    store.update([](ConnectorState&) {});
    const std::string first = readFile(url).value();
    // Removing the file makes the second save visible: if update() skipped unchanged states, there
    // would be nothing to read. Equal text also shows that the key is kept in memory and not drawn
    // again per save.
    std::filesystem::remove(url);
    store.update([](ConnectorState&) {});
    EXPECT_EQ(readFile(url), first);
}

TEST(ConnectorStateStoreTest, AFailedWriteKeepsTheChangeForTheNextSave) {
    TemporaryFolder temp;
    const auto folder = temp / "state";
    const auto url = folder / "connector-state.json";
    // A plain file takes the place of the parent folder, so the folder cannot be created and the
    // save fails. Unlike missing permissions, this also stops a test run as root.
    writeText(folder, "a file where the folder should be");
    ConnectorStateStore store(url);
    store.update([](ConnectorState& state) { state.sentMessageGUIDs = {"G-1"}; });
    EXPECT_EQ(store.state().sentMessageGUIDs, std::vector<std::string>{"G-1"});
    std::filesystem::remove(folder);
    // With the obstacle gone, this save writes the whole state and not just the latest change, so
    // the GUID from the failed save reaches the file together with the row id.
    store.update([](ConnectorState& state) { state.lastScannedRowID = 3; });
    const ConnectorState reread = ConnectorStateStore(url).state();
    EXPECT_EQ(reread.sentMessageGUIDs, std::vector<std::string>{"G-1"});
    EXPECT_EQ(reread.lastScannedRowID, 3);
}

// An identifier is "chat_" and 32 hex digits, whatever the GUID's length or script, the empty one
// included. It depends on nothing but key and GUID: a second codec with the same key agrees, one
// with another key does not. The 32 digits are 16 bytes, the first half of the 32-byte HMAC, as
// the published vector at the end shows. That vector's key has 4 bytes, so the codec must also
// take keys of other lengths.
TEST(ChatIdentifierCodecTest, IdentifiersAreStablePerKeyAndOpaque) {
    const Bytes key(32, 0x01);
    const ChatIdentifierCodec codec(key);
    const std::regex form("chat_[0-9a-f]{32}");
    for (const char* guid : {"iMessage;-;+15550102030", "SMS;+;chat123", "", "é"}) {
        const std::string id = codec.chatId(guid);
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_EQ(codec.chatId(guid), id);
        EXPECT_EQ(ChatIdentifierCodec(key).chatId(guid), id);
        EXPECT_NE(ChatIdentifierCodec(Bytes(32, 0x02)).chatId(guid), id);
    }
    EXPECT_NE(codec.chatId("a"), codec.chatId("b"));
    // HMAC-SHA-256 of "what do ya want for nothing?" under the key "Jefe" (RFC 4231, case 2).
    EXPECT_EQ(ChatIdentifierCodec(toBytes("Jefe")).chatId("what do ya want for nothing?"),
              "chat_5bdcc146bf60754e6a042426089575c7");
}

}  // namespace
}  // namespace orvell::messages
