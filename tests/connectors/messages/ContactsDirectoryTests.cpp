/*
 * Covers the way from vCard text to contact names: VCardReader parses cards, VCardContactsAccess
 * reports whether the book may be read, and ContactsDirectory answers name and search questions
 * from both. The directory loads the book for a question and then keeps the result, so a changed
 * file has no effect until invalidate() is called or a watched change is delivered through the
 * loop. The tests depend on that order: ask, change the file, ask again for the old answer,
 * announce the change, and only then expect the new one.
 */
#include "connectors/messages/ContactsDirectory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "connectors/messages/VCardReader.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeFileEventSource.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/Unprivileged.hpp"

namespace orvell::messages {
namespace {

using testing::FakeFileEventSource;
using testing::TemporaryFolder;

using Handles = std::vector<std::string>;

// ---- the vCard reader ----

TEST(VCardReaderTest, ReadsNamesAndHandlesOfBothVersions) {
    // Each expected contact lists the formatted name, the name built from N, the organisation, the
    // phones with a flag for mobile numbers, and the e-mail addresses.
    struct Case {
        const char* what;
        std::string text;
        std::vector<VCardContact> expected;
    };
    // Unfolding removes the line break and one space, so the second space in "Ann\r\n  Example"
    // remains as the word gap. N holds the family name first, and "Example;Ann" becomes "Ann
    // Example". ORG is cut at the first unescaped semicolon, which keeps "Example; Ltd" and drops
    // "Sales". A "tel:" prefix goes even without VALUE=uri. The literals around \xff are split
    // because a hex escape would otherwise swallow the following "b" as another digit.
    const std::vector<Case> cases{
        {"3.0 with groups, folding, escapes and CRLF",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\n  Example\\, Jr.\r\nN:Example;Ann;;;\r\n"
         "item1.TEL;type=IPHONE;type=pref:+1 (555) 010-2030\r\nitem1.X-ABLabel:_$!<Mobile>!$_\r\n"
         "TEL;TYPE=HOME:555.010.9999\r\nEMAIL;TYPE=INTERNET:ann@example.com\r\nEND:VCARD\r\n",
         {{"Ann Example, Jr.",
           "Ann Example",
           std::nullopt,
           {{"+1 (555) 010-2030", true}, {"555.010.9999", false}},
           {"ann@example.com"}}}},
        {"4.0 with uri values and quoted type lists",
         "BEGIN:VCARD\nVERSION:4.0\nN:Doe;Jo;;;\nTEL;VALUE=uri;TYPE=\"voice,cell\":tel:+44-20-7946"
         "-0000\nTEL;TYPE=work:tel:0123\nORG:Example\\; Ltd;Sales\nEND:VCARD\n",
         {{std::nullopt,
           "Jo Doe",
           "Example; Ltd",
           {{"+44-20-7946-0000", true}, {"0123", false}},
           {}}}},
        {"bare 2.1 types, an organisation only, lower-case names",
         "begin:vcard\norg:Corner Shop\ntel;cell:555 0101\nend:vcard\n",
         {{std::nullopt, std::nullopt, "Corner Shop", {{"555 0101", true}}, {}}}},
        {"a card inside a card is skipped, an unfinished one dropped",
         "BEGIN:VCARD\nFN:Outer\nBEGIN:VCARD\nFN:Inner\nTEL:1\nEND:VCARD\nEMAIL:o@x\nEND:VCARD\n"
         "BEGIN:VCARD\nFN:Never ends\nTEL:2\n",
         {{"Outer", std::nullopt, std::nullopt, {}, {"o@x"}}}},
        {"lines without a colon and empty values are ignored",
         "BEGIN:VCARD\nFN\nFN:  \nTEL:\nEMAIL:x@y\nEND:VCARD\n",
         {{std::nullopt, std::nullopt, std::nullopt, {}, {"x@y"}}}},
        {"ill-formed UTF-8 is repaired",
         "BEGIN:VCARD\nFN:B\xff"
         "b\nEND:VCARD\n",
         {{"B\xEF\xBF\xBD"
           "b",
           std::nullopt,
           std::nullopt,
           {},
           {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VCardReader::read(c.text), c.expected);
    }
}

// The fields are filled in the order FN, N, ORG, and the first one present wins. A card with none
// of them has no display name at all, not an empty one.
TEST(VCardReaderTest, DisplayNameIsFNThenNThenORG) {
    EXPECT_EQ((VCardContact{"F", "N", "O"}).displayName(), "F");
    EXPECT_EQ((VCardContact{std::nullopt, "N", "O"}).displayName(), "N");
    EXPECT_EQ((VCardContact{std::nullopt, std::nullopt, "O"}).displayName(), "O");
    EXPECT_EQ((VCardContact{}).displayName(), std::nullopt);
}

// Oversized input costs only the part that is too large: a line or the surplus handles, never the
// card itself. The NOTE is folded into two pieces of 40 KiB, so its length of about 80 KiB only
// shows once the pieces are joined. The TEL behind it proves that reading picks up again at the
// next logical line.
TEST(VCardReaderTest, LimitsHoldForOversizedInput) {
    // A logical line over the limit is skipped; the card around it stays.
    std::string card = "BEGIN:VCARD\nFN:Long\nNOTE:" + std::string(40 * 1024, 'x') + "\n " +
                       std::string(40 * 1024, 'y') + "\nTEL:1\nEND:VCARD\n";
    auto contacts = VCardReader::read(card);
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].phones.size(), 1u);

    // An overlong FN is skipped too, not cut.
    contacts =
        VCardReader::read("BEGIN:VCARD\nFN:" + std::string(70 * 1024, 'n') + "\nEND:VCARD\n");
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].formattedName, std::nullopt);

    std::string many = "BEGIN:VCARD\nFN:Many\n";
    // Fifty numbers more than allowed are written, each different, so the count below can only
    // come from the limit and not from duplicates being merged.
    for (std::size_t i = 0; i < VCardReader::maximumHandlesPerContact + 50; ++i) {
        many += "TEL:" + std::to_string(i) + "\n";
    }
    many += "END:VCARD\n";
    contacts = VCardReader::read(many);
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].phones.size(), VCardReader::maximumHandlesPerContact);
}

// ---- the directory ----

void writeText(const std::filesystem::path& path, const std::string& text) {
    // A second call on the same path replaces the book's content, which the tests use to change it
    // behind the directory's back.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The body must end with a newline, since END:VCARD is appended directly and would otherwise
// become part of the last value.
std::string card(const std::string& body) {
    return "BEGIN:VCARD\nVERSION:3.0\n" + body + "END:VCARD\n";
}

// The directory and its access check get the same path, so the permission reported is that of the
// book being read.
std::shared_ptr<ContactsDirectory> directoryOf(const std::filesystem::path& path) {
    return std::make_shared<ContactsDirectory>(path, std::make_shared<VCardContactsAccess>(path));
}

// Lookups go by handle key, so "+1 555 010 2030" and "(555) 010-2030" compete for one entry and
// the later card wins. Searches go by name and still return both cards. In a match, mobile numbers
// come first, then the other phones in card order, then e-mail addresses. A contact without
// handles is not found, as there would be nothing to write to.
TEST(ContactsDirectoryTest, NamesHandlesAndOrdersTheirMatches) {
    TemporaryFolder temp;
    const auto book = temp / "contacts.vcf";
    writeText(book, card("FN:Ann Early\nTEL:+1 555 010 2030\n") +
                        card("FN:Ann Later\nTEL:(555) 010-2030\nEMAIL:Ann@Example.com\n") +
                        card("N:;;;;\nTEL:555 000 0001\n") +
                        card("ORG:Corner Shop\nTEL:555 000 0002\n") + card("FN:No Handles\n") +
                        card("FN:Labels\nTEL;TYPE=HOME:1 home\nTEL;TYPE=CELL:2 mobile\n"
                             "TEL;TYPE=WORK:3 work\nEMAIL:labels@example.com\n"));
    const auto directory = directoryOf(book);
    struct Case {
        const char* handle;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases{
        {"+15550102030", "Ann Later"},      // the later contact names a shared number
        {"ann@example.com", "Ann Later"},   // e-mail keys ignore case
        {"+1 555-000-0001", std::nullopt},  // no name, no organisation: unknown
        {"5550000002", "Corner Shop"},     {"nobody@example.com", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        EXPECT_EQ(directory->name(c.handle), c.name);
    }
    EXPECT_EQ(directory->contacts("Labels"),
              (std::vector<ContactMatch>{
                  {"Labels", {"2 mobile", "1 home", "3 work", "labels@example.com"}}}));
    EXPECT_TRUE(directory->contacts("No Handles").empty());
    // Both names contain the word "Ann" and tie, so both are returned; the full name below fits
    // one of them better and leaves just that one.
    const auto anns = directory->contacts("Ann");
    ASSERT_EQ(anns.size(), 2u);
    EXPECT_EQ(anns[0].name, "Ann Early");
    EXPECT_EQ(anns[1].name, "Ann Later");
    EXPECT_EQ(directory->contacts("Ann Later").size(), 1u);
}

// Cards are read from the folder and from the folders directly inside it, by the .vcf extension.
// The path a-collection/x.vcf sorts before b.vcf, so b.vcf is read last and names the shared
// number "Second". The files are written the other way round, so relying on creation order would
// give "First".
TEST(ContactsDirectoryTest, AFolderOfCardsIncludesItsCollectionsInPathOrder) {
    TemporaryFolder temp;
    const auto root = temp / "contacts";
    writeText(root / "b.vcf", card("FN:Second\nTEL:555 000 0009\n"));
    writeText(root / "a-collection" / "x.vcf", card("FN:First\nTEL:555 000 0009\n"));
    writeText(root / "notes.txt", card("FN:Not a card file\nTEL:555 000 0008\n"));
    writeText(root / "a-collection" / "deeper" / "y.vcf", card("FN:Too deep\nTEL:555 000 0007\n"));
    const auto directory = directoryOf(root);
    EXPECT_EQ(directory->name("5550000009"), "Second");
    EXPECT_EQ(directory->name("5550000008"), std::nullopt);
    EXPECT_EQ(directory->name("5550000007"), std::nullopt);
}

TEST(ContactsDirectoryTest, ThePathIsASettingWithTheDataFolderAsDefault) {
    TemporaryFolder temp;
    testing::ScopedEnvironment data("XDG_DATA_HOME", (temp / "data").string());
    UserDefaults defaults(temp / "defaults.json");
    struct Case {
        const char* what;
        std::optional<std::string> setting;
        std::filesystem::path expected;
    };
    // The order of the cases matters: a setting stays in defaults once made, and the loop never
    // clears one, so "unset" has to come first. A relative path is not resolved against anything;
    // it falls back to the default folder.
    const std::vector<Case> cases{
        {"unset", std::nullopt, temp / "data" / "contacts"},
        {"absolute", "/srv/book.vcf", "/srv/book.vcf"},
        {"relative", "book.vcf", temp / "data" / "contacts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setting) {
            defaults.set("ContactsPath", JSONValue(*c.setting));
        }
        EXPECT_EQ(ContactsDirectory::configuredPath(defaults), c.expected);
    }
}

TEST(ContactsDirectoryTest, AccessFollowsTheFile) {
    TemporaryFolder temp;
    const auto book = temp / "contacts.vcf";
    EXPECT_EQ(VCardContactsAccess(book).contacts(), PermissionStatus::notDetermined);
    // Asking for access to a missing book does not change the status, nor does it create the file.
    EXPECT_EQ(VCardContactsAccess(book).requestContacts(), PermissionStatus::notDetermined);
    const auto directory = directoryOf(book);
    // This question makes the directory load and remember an empty book, which the check after the
    // file appears relies on.
    EXPECT_EQ(directory->name("5550000001"), std::nullopt);

    writeText(book, card("FN:Ann\nTEL:555 000 0001\n"));
    EXPECT_EQ(VCardContactsAccess(book).contacts(), PermissionStatus::granted);
    // Loaded while there was no book: empty until told otherwise.
    EXPECT_EQ(directory->name("5550000001"), std::nullopt);
    directory->invalidate();
    EXPECT_EQ(directory->name("5550000001"), "Ann");

    // Root reads every file: an ordinary user is refused one without rights.
    ASSERT_EQ(::chmod(book.c_str(), 0), 0);
    // Others need search permission on the folder to reach the book. With it granted, the refusal
    // comes from the book's own mode and not from the path.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    const auto refused = testing::runUnprivileged([&] {
        const auto status = VCardContactsAccess(book).contacts();
        // A new directory is needed because the earlier one has already loaded Ann and would
        // answer from memory. The result 0 means that both checks held: access is denied and the
        // name is unknown.
        const auto fresh = directoryOf(book);
        return status == PermissionStatus::denied && !fresh->name("5550000001") ? 0 : 1;
    });
    EXPECT_EQ(refused, 0);
}

TEST(ContactsDirectoryTest, AChangeOfTheBookMakesTheNextQuestionReadItAgain) {
    TemporaryFolder temp;
    const auto book = temp / "contacts.vcf";
    writeText(book, card("FN:Ann\nTEL:555 000 0001\n"));
    ManualLoop loop;
    FakeFileEventSource source;
    // The source is a fake and does not look at the disk, so it has to be told which paths exist;
    // likewise, writing the book raises no event until fire() is called.
    source.setExists(temp.path(), true);
    source.setExists(book, true);
    const auto directory = directoryOf(book);
    // Both the folder and the book are watched: the book for writes in place, the folder for a new
    // file put under the same name. The loop and the source are declared before the directory and
    // so outlive it.
    directory->watchChanges(loop, source);
    EXPECT_EQ(source.liveWatches(temp.path()), 1);
    EXPECT_EQ(source.liveWatches(book), 1);
    EXPECT_EQ(directory->name("5550000001"), "Ann");

    writeText(book, card("FN:Ann Renamed\nTEL:555 000 0001\n"));
    EXPECT_EQ(directory->name("5550000001"), "Ann");  // not told yet
    source.fire(book, FileEvent{{FileEventFlags::write}});
    // The event takes effect when the loop runs, so the loop is drained before the next question.
    loop.runUntilIdle();
    EXPECT_EQ(directory->name("5550000001"), "Ann Renamed");

    // A replacement seen by the folder: the file is watched anew.
    writeText(book, card("FN:Ann Replaced\nTEL:555 000 0001\n"));
    source.fire(temp.path(), FileEvent{{FileEventFlags::write}, "contacts.vcf"});
    loop.runUntilIdle();
    EXPECT_EQ(directory->name("5550000001"), "Ann Replaced");
    EXPECT_EQ(source.liveWatches(book), 1);
    // One open at the start and two more over the two events make 3, while a single live watch
    // shows that the earlier ones were closed.
    EXPECT_EQ(source.timesOpened(book), 3);

    directory->stopWatching();
    EXPECT_EQ(source.liveWatches(book) + source.liveWatches(temp.path()), 0);
}

}  // namespace
}  // namespace orvell::messages
