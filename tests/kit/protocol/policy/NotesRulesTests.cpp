/*
 * Checks the JSON form of note rules and the two folder questions answered from them. Seeing
 * weighs the folder mode, the hidden list and whether the folder is shared, while changing looks
 * at a single list, so neither answer can stand in for the other. Of the two numbers, windowDays
 * may be null for no limit, but changesPerDay is a plain integer for which null keeps the default
 * of 50.
 */
#include "kit/protocol/policy/NotesRules.hpp"

#include <gtest/gtest.h>

#include "kit/protocol/policy/ConnectorRuleSet.hpp"
#include "tests/kit/protocol/policy/RuleSetTesting.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

using Rules = NotesRules;

static_assert(ConnectorRuleSet<NotesRules>);

TEST(NotesRulesTest, DefaultsAreWrittenWithEveryKey) {
    EXPECT_EQ(encodeJson(NotesRules::defaults),
              R"({"allowDelete":false,"changeFolderIds":[],"changesPerDay":50,)"
              R"("folders":{"folderIds":[],"mode":"CHOSEN"},"hiddenFolderIds":[],)"
              R"("hideLocked":true,"hideShared":true,"windowDays":null})");
}

TEST(NotesRulesTest, ReadingKeepsDefaultsAndTakesValuesUnchanged) {
    // Null is already the default of windowDays, so the all-null case cannot show whether it was
    // stored or skipped; the result is the same.
    expectRulesRead<Rules>({
        {"{}", {}},
        {R"({"folders":null,"hiddenFolderIds":null,"changeFolderIds":null,"hideShared":null,)"
         R"("hideLocked":null,"windowDays":null,"allowDelete":null,"changesPerDay":null})",
         {}},
        {R"({"windowDays":7})", [](Rules& r) { r.windowDays = 7; }},
        // Kept as read: the connector treats a negative window as closed, never as no limit.
        {R"({"windowDays":-1})", [](Rules& r) { r.windowDays = -1; }},
        {R"({"changesPerDay":0})", [](Rules& r) { r.changesPerDay = 0; }},
        {R"({"changesPerDay":-3})", [](Rules& r) { r.changesPerDay = -3; }},
        {R"({"folders":{"mode":"ALL","folderIds":["n1"]},"hiddenFolderIds":["n2","n2"],)"
         R"("changeFolderIds":["n1"],"hideShared":false,"hideLocked":false,"allowDelete":true})",
         [](Rules& r) {
             // The ids are stored although the mode is ALL, so switching the mode later does not
             // lose them.
             r.folders = {NotesFoldersMode::all, {"n1"}};
             r.hiddenFolderIds = {"n2", "n2"};
             r.changeFolderIds = {"n1"};
             r.hideShared = false;
             r.hideLocked = false;
             r.allowDelete = true;
         }},
    });
}

TEST(NotesRulesTest, WrongKindsAndUnknownModesFailTheRuleSet) {
    // A folders object needs both keys even when the outer rules may be sparse. ALL_DIRECT is a
    // chats mode and is unknown here.
    expectRulesFail<Rules>({
        {R"({"folders":{"mode":"CHOSEN"}})", "folders.folderIds"},
        {R"({"folders":{"mode":"ALL_DIRECT","folderIds":[]}})", "folders.mode"},
        {R"({"folders":{"mode":"all","folderIds":[]}})", "folders.mode"},
        {R"({"windowDays":"7"})", "windowDays"},
        {R"({"windowDays":7.5})", "windowDays"},
        {R"({"hideShared":"no"})", "hideShared"},
        {R"({"hiddenFolderIds":[1]})", "hiddenFolderIds[0]"},
        {R"({"changesPerDay":true})", "changesPerDay"},
    });
}

TEST(NotesRulesTest, SeeingAndChanging) {
    Rules chosen;
    // "shared" is just an id here; whether a folder counts as shared comes from the second
    // argument of allowsSeeing.
    chosen.folders = {NotesFoldersMode::chosen, {"named", "hidden", "shared"}};
    chosen.hiddenFolderIds = {"hidden"};
    chosen.changeFolderIds = {"hidden", "unnamed"};
    // The copies carry the hidden list along, so each variant differs from chosen in a single
    // setting.
    Rules all = chosen;
    all.folders.mode = NotesFoldersMode::all;
    Rules sharedShown = chosen;
    sharedShown.hideShared = false;
    struct Case {
        const char* name;
        // Refers to the rule objects above without copying them, so they must outlive the table.
        const Rules& rules;
        const char* folderId;
        bool shared;
        bool sees;
    };
    // The hidden list wins over both modes: "hidden" is named under chosen and covered by all, yet
    // is not seen. A shared folder is likewise refused in both modes until hideShared is turned
    // off.
    const Case cases[] = {
        {"chosen, named", chosen, "named", false, true},
        {"chosen, unnamed", chosen, "unnamed", false, false},
        {"chosen, hidden", chosen, "hidden", false, false},
        {"chosen, shared while hidden", chosen, "shared", true, false},
        {"chosen, shared shown", sharedShown, "shared", true, true},
        {"all, unnamed", all, "unnamed", false, true},
        {"all, hidden", all, "hidden", false, false},
        {"all, shared while hidden", all, "unnamed", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rules.allowsSeeing(c.folderId, c.shared), c.sees) << c.name;
    }
    // Changing looks at changeFolderIds alone; the connector checks seeing separately.
    EXPECT_TRUE(chosen.allowsChanging("hidden"));
    // This folder cannot be seen under the chosen mode and still counts as changeable, so a caller
    // that asked this question alone would allow changes to a folder out of sight.
    EXPECT_TRUE(chosen.allowsChanging("unnamed"));
    EXPECT_FALSE(chosen.allowsChanging("named"));
}

TEST(NotesRulesTest, WrittenRulesReadBack) {
    Rules rules;
    rules.folders = {NotesFoldersMode::all, {}};
    // Both states of the optional are round-tripped, first a number and then null.
    rules.windowDays = 14;
    expectReadsBack(rules);
    rules.windowDays.reset();
    expectReadsBack(rules);
}

}  // namespace
}  // namespace orvell
