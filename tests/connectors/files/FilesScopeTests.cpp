/*
 * Calls the static functions of FilesScope on fixed strings, with no files or connector involved.
 * One test splits a requested path into components or expects a ConnectorError; the other sorts
 * single names into never shown or not, and into kinds. The tables put accepted inputs beside near
 * misses, so they mark where each rule ends.
 */
#include "connectors/files/FilesScope.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "kit/protocol/connector/ConnectorError.hpp"

namespace orvell::files {
namespace {

using Components = std::vector<std::string>;

TEST(FilesScopeTest, PathGrammar) {
    const std::string dots =
        "A path can't contain \u201C..\u201D, \u201C.\u201D or \u201C//\u201D.";
    const std::string fromRoot =
        "Paths are inside the shared folder, like \u201CTaxes/2026/receipts.csv\u201D, never from "
        "/ or ~.";
    const std::string notAPath = "That path is too long or isn't one.";
    // A missing path and an empty one are separate inputs, though both give no components, which
    // means the shared folder itself.
    struct Case {
        std::optional<std::string> path;
        std::variant<Components, std::string> outcome;  // components, or the failure's text
    };
    // Outer whitespace, leading "./" and a trailing slash are dropped, but a "." further inside is
    // refused: "./a/b c" passes and "./a/./b" does not. The length limit is inclusive, 1024
    // passing and 1025 failing.
    const std::vector<Case> cases{
        {std::nullopt, Components{}},
        {"", Components{}},
        {"  \n", Components{}},
        {".", Components{}},
        {"./", Components{}},
        {"././././", Components{}},
        {"a/", Components{"a"}},
        {" Taxes/2026/receipts.csv\n", Components{"Taxes", "2026", "receipts.csv"}},
        {"./a/b c", Components{"a", "b c"}},
        {"./a/./b", dots},
        {"a//b", dots},
        {"..", dots},
        {"a/../b", dots},
        {"/a", fromRoot},
        {"~/a", fromRoot},
        {" /a", fromRoot},
        {std::string(1024, 'x'), Components{std::string(1024, 'x')}},
        {std::string(1025, 'x'), notAPath},
        {std::string("a\0b", 3), notAPath},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters so that the thousand-letter paths don't flood a failure's output.
        SCOPED_TRACE(c.path.value_or("(none)").substr(0, 40));
        try {
            const Components got = FilesScope::components(c.path);
            // Catches a path that should have been refused but was split, before std::get would
            // throw on the wrong alternative.
            ASSERT_TRUE(std::holds_alternative<Components>(c.outcome));
            EXPECT_EQ(got, std::get<Components>(c.outcome));
        } catch (const ConnectorError& error) {
            ASSERT_TRUE(std::holds_alternative<std::string>(c.outcome)) << error.what();
            // Compares the whole error, so the code has to be right as well as the text.
            EXPECT_EQ(error, ConnectorError::invalidArgument(std::get<std::string>(c.outcome)));
        }
    }
    // Characters, not bytes: 1024 two-byte letters pass.
    std::string letters;
    // Each letter takes two bytes in UTF-8, so the string is 2048 bytes long and a limit on bytes
    // would refuse it.
    for (int i = 0; i < 1024; ++i) {
        letters += "\u00E9";
    }
    EXPECT_EQ(FilesScope::components(letters).size(), 1u);
}

TEST(FilesScopeTest, NamesNeverShownAndKinds) {
    // Case doesn't matter, as .SSH and .trashes show. "Icon\r" ends in a real carriage return;
    // plain "Icon" is an ordinary name.
    for (const char* name : {".ssh", ".SSH", ".gnupg", ".DS_Store", "Icon\r", ".Trash-1000",
                             ".trashes", ".git-credentials"}) {
        EXPECT_TRUE(FilesScope::isNeverShown(name)) << name;
    }
    // Names are matched whole, so .sshx passes, and .Trash- needs something after the hyphen to be
    // hidden.
    for (const char* name : {"ssh", ".sshx", "Icon", ".Trash-", ".config"}) {
        EXPECT_FALSE(FilesScope::isNeverShown(name)) << name;
    }
    // The extension alone decides, in either case. The dot that begins .bashrc starts no
    // extension, so it is other, like README.
    const std::pair<const char*, FileEntryKind> kinds[] = {
        {"config.yml", FileEntryKind::text},      {"Report.PDF", FileEntryKind::pdf},
        {"letter.docx", FileEntryKind::document}, {"photo.HEIC", FileEntryKind::image},
        {"README", FileEntryKind::other},         {"archive.zip", FileEntryKind::other},
        {"main.cpp", FileEntryKind::text},        {".bashrc", FileEntryKind::other},
    };
    for (const auto& [name, kind] : kinds) {
        EXPECT_EQ(FilesScope::fileKind(name), kind) << name;
    }
}

}  // namespace
}  // namespace orvell::files
