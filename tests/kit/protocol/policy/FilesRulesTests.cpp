/*
 * Checks the JSON form of file rules and the two folder questions answered from them. Reading
 * overrides the defaults key by key, with one leniency: an unknown file kind is dropped instead of
 * failing the read. Seeing a folder depends on one list and changing it on both, so the change
 * list grants nothing by itself.
 */
#include "kit/protocol/policy/FilesRules.hpp"

#include <gtest/gtest.h>

#include "kit/protocol/policy/ConnectorRuleSet.hpp"
#include "tests/kit/protocol/policy/RuleSetTesting.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

using Rules = FilesRules;

static_assert(ConnectorRuleSet<FilesRules>);

TEST(FilesRulesTest, DefaultsAreWrittenWithEveryKey) {
    EXPECT_EQ(encodeJson(FilesRules::defaults),
              R"({"allowDelete":false,"changeFolderIds":[],"changesPerDay":100,)"
              R"("fileKinds":["TEXT","PDF","IMAGE","DOCUMENT","OTHER"],"folderIds":[],)"
              R"("includeHidden":false})");
    // Ties the default to the full enum, so a new kind must also reach the default list, in the
    // same order.
    EXPECT_EQ(FilesRules::defaults.fileKinds, allCases<FileKind>());
}

TEST(FilesRulesTest, ReadingKeepsDefaultsAndDropsUnknownFileKinds) {
    expectRulesRead<Rules>({
        {"{}", {}},
        {R"({"folderIds":null,"changeFolderIds":null,"fileKinds":null,"includeHidden":null,)"
         R"("allowDelete":null,"changesPerDay":null})",
         {}},
        {R"({"fileKinds":["PDF","SPREADSHEET","TEXT"]})",
         [](Rules& r) {
             // SPREADSHEET is dropped and the rest keep the order of the text, so PDF stays ahead
             // of TEXT although the enum lists them the other way round.
             r.fileKinds = {FileKind::pdf, FileKind::text};
         }},
        {R"({"fileKinds":["IMAGE","IMAGE","OTHER"]})",
         [](Rules& r) {
             r.fileKinds = {FileKind::image, FileKind::image, FileKind::other};
         }},
        // An empty list, or one with no known kind, allows no kind at all (not the default).
        {R"({"fileKinds":[]})", [](Rules& r) { r.fileKinds.clear(); }},
        {R"({"fileKinds":["pdf"]})", [](Rules& r) { r.fileKinds.clear(); }},
        {R"({"fileKinds":["FOLDER",""]})", [](Rules& r) { r.fileKinds.clear(); }},
        // Caps are kept as read; the connector treats zero and below as no changes.
        {R"({"changesPerDay":0})", [](Rules& r) { r.changesPerDay = 0; }},
        {R"({"changesPerDay":-3})", [](Rules& r) { r.changesPerDay = -3; }},
        {R"({"folderIds":["f2","f1","f2"],"changeFolderIds":["f1"],"includeHidden":true,)"
         R"("allowDelete":true})",
         [](Rules& r) {
             r.folderIds = {"f2", "f1", "f2"};
             r.changeFolderIds = {"f1"};
             r.includeHidden = true;
             r.allowDelete = true;
         }},
    });
}

TEST(FilesRulesTest, WrongKindsFailTheRuleSet) {
    // Leniency covers unknown strings alone: an element such as 3 or null still fails with its
    // index. Null in place of a list keeps the default, but null in place of the whole rule set
    // fails at the empty path.
    expectRulesFail<Rules>({
        {R"({"fileKinds":[3]})", "fileKinds[0]"},
        {R"({"fileKinds":["PDF",null]})", "fileKinds[1]"},
        {R"({"fileKinds":"PDF"})", "fileKinds"},
        {R"({"folderIds":"f1"})", "folderIds"},
        {R"({"changeFolderIds":[{}]})", "changeFolderIds[0]"},
        {R"({"includeHidden":0})", "includeHidden"},
        {R"({"changesPerDay":99.5})", "changesPerDay"},
        {"null", ""},
    });
}

TEST(FilesRulesTest, SeeingNeedsFolderIdsAndChangingNeedsBothLists) {
    Rules rules;
    rules.folderIds = {"both", "seen"};
    rules.changeFolderIds = {"both", "changeOnly"};
    struct Case {
        const char* folderId;
        bool sees;
        bool changes;
    };
    // The id changeOnly may be changed by its own list but is not in folderIds, so both answers
    // are false. Ids are compared by exact case, so "Both" does not match "both".
    const Case cases[] = {
        {"both", true, true},        {"seen", true, false},  {"changeOnly", false, false},
        {"elsewhere", false, false}, {"Both", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rules.allowsSeeing(c.folderId), c.sees) << c.folderId;
        EXPECT_EQ(rules.allowsChanging(c.folderId), c.changes) << c.folderId;
    }
}

TEST(FilesRulesTest, WrittenRulesReadBack) {
    Rules rules;
    rules.folderIds = {"f1"};
    rules.fileKinds = {FileKind::document, FileKind::text};
    rules.changesPerDay = -1;
    expectReadsBack(rules);
    // An emptied list must be written as [], since a left-out key would read back as all five
    // kinds.
    rules.fileKinds.clear();
    expectReadsBack(rules);
}

}  // namespace
}  // namespace orvell
