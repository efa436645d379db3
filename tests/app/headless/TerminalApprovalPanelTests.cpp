// The terminal's approval panel: what it prints, how typed lines answer, and that it stays
// silent without a terminal; and the escaping every printed text goes through.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "app/headless/TerminalApprovalPanel.hpp"
#include "platform/logging/TerminalText.hpp"
#include "platform/runtime/ManualLoop.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;

TEST(TerminalText, EscapesEveryControlCharacterAndBadByte) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: "\x7fb"
    // would be one number. The length 5 is given because a string made from a plain pointer would
    // end at the NUL; the five bytes are a, 7f, b, 00 and c.
    const std::vector<Case> cases{
        {"plain text", "Lunch at 12?", "Lunch at 12?"},
        {"accents and emoji pass", "Caf\xC3\xA9 \xF0\x9F\x8D\x95", "Caf\xC3\xA9 \xF0\x9F\x8D\x95"},
        {"an escape sequence", "\x1b[2Jgone", "\\x1b[2Jgone"},
        {"a window title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"line ends and tabs", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"a backslash can't forge an escape", "\\x1b", "\\\\x1b"},
        {"DEL and NUL",
         std::string("a\x7f"
                     "b\0c",
                     5),
         "a\\x7fb\\x00c"},
        {"a C1 control sequence introducer",
         "\xC2\x9B"
         "2J",
         "\\u{009b}2J"},
        {"a right-to-left override",
         "abc\xE2\x80\xAE"
         "fed",
         "abc\\u{202e}fed"},
        {"an isolate", "\xE2\x81\xA6x", "\\u{2066}x"},
        {"a lone 8-bit control byte",
         "\x9B"
         "2J",
         "\\x9b2J"},
        {"a cut sequence", "ok\xE2\x80", "ok\\xe2\\x80"},
        {"an overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terminalSafe(c.text), c.shown) << c.name;
    }
}

// Case and surrounding white space, the carriage return included, are ignored, and the rest must
// be exactly y or yes. Anything else means no, an empty line too, which fits the [y/N] prompt.
TEST(TerminalApprovalPanel, ReadsYesOnlyAsSend) {
    for (const char* line : {"y", "Y", "yes", " YES ", "yes\r"}) {
        EXPECT_TRUE(TerminalApprovalPanel::meansSend(line)) << line;
    }
    for (const char* line : {"", "n", "no", "yess", "y y", "send"}) {
        EXPECT_FALSE(TerminalApprovalPanel::meansSend(line)) << line;
    }
}

// The view model's own callback does nothing; the tests take the decision from the callback handed
// to show().
std::shared_ptr<SendApprovalViewModel> request(MainLoop& loop, std::string text,
                                               std::string agent = "Pal") {
    return std::make_shared<SendApprovalViewModel>(
        loop, SendApprovalRequest{agent, "Sam", std::move(text), 20'000}, [](bool) {});
}

TEST(TerminalApprovalPanel, ShowsNothingAndReadsNothingWithoutATerminal) {
    ManualLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::ostringstream out;
    {
        // The inner block ends the panel before the output is checked and the descriptors are
        // closed, so anything printed during destruction would be caught as well.
        TerminalApprovalPanel panel(loop, fds[0], out);
        EXPECT_FALSE(panel.readsInput());
        std::vector<bool> decided;
        panel.show(request(loop, "hi"), [&](bool send) { decided.push_back(send); });
        EXPECT_FALSE(panel.isShowing());
        // A pipe is not a terminal, so this "y" must stay unread: a panel that took it would
        // record a decision when the loop runs.
        ASSERT_EQ(::write(fds[1], "y\n", 2), 2);
        panel.close();
        loop.runUntilIdle();
        EXPECT_TRUE(decided.empty());
    }
    EXPECT_EQ(out.str(), "");
    ::close(fds[0]);
    ::close(fds[1]);
}

// A panel reading the person's side of a pseudo-terminal; the test types on the other side.
struct TerminalPanel {
    ManualLoop loop;
    // The controlling side of the pair: bytes written here arrive as keyboard input on the
    // terminal side, which is the one the panel reads.
    int typing = -1;
    int terminal = -1;
    std::ostringstream out;
    // Held by pointer so that it can be built after the pair is open and ended before the pair is
    // closed.
    std::unique_ptr<TerminalApprovalPanel> panel;
    std::vector<bool> decided;

    TerminalPanel() {
        if (::openpty(&typing, &terminal, nullptr, nullptr, nullptr) != 0) {
            // A fatal assertion returns from its function and can't be used in a constructor, so
            // failure is thrown.
            throw std::runtime_error("no pseudo-terminal");
        }
        panel = std::make_unique<TerminalApprovalPanel>(loop, terminal, out);
    }
    ~TerminalPanel() {
        // The panel goes first because it reads from terminal; a descriptor closed under it could
        // be reused for something else.
        panel.reset();
        ::close(typing);
        ::close(terminal);
    }

    void show(std::shared_ptr<SendApprovalViewModel> viewModel) {
        // close() runs inside the panel's own callback. The panel has to bear that, and must not
        // add its line about a closed request after the answer.
        panel->show(std::move(viewModel), [this](bool send) {
            decided.push_back(send);
            panel->close();  // as the model does when it takes the decision
        });
    }

    // Types a line and waits (with a generous guard) until the loop has it.
    void type(const std::string& line) {
        // A terminal in its default mode hands input over by whole lines, so without the newline
        // nothing would arrive.
        const std::string bytes = line + "\n";
        ASSERT_EQ(::write(typing, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            // The bytes travel in real time, which the manual loop doesn't control, hence the
            // polling. A count above 0 means some work ran and is taken as the line's arrival, so
            // other work must not be pending on the loop at this point.
            if (loop.runUntilIdle() > 0) {
                return;
            }
            std::this_thread::sleep_for(2ms);
        }
        // This ends the helper but not the test that called it.
        FAIL() << "the typed line never reached the loop";
    }
};

TEST(TerminalApprovalPanel, AsksOnTheTerminalAndTakesTheTypedAnswerOnce) {
    struct Case {
        const char* typed;
        bool send;
    };
    for (const Case& c : {Case{"y", true}, Case{"", false}, Case{"nope", false}}) {
        TerminalPanel t;
        ASSERT_TRUE(t.panel->readsInput());
        // The line feed splits the text into two rows, each behind a bar, while the escape byte is
        // printed as \x1b. Message text therefore can't pass for the panel's own prompt or move
        // the cursor.
        t.show(request(t.loop, "See you\nat \x1b[31m6"));
        EXPECT_EQ(t.out.str(),
                  "\n== Approve Message ==\n"
                  "Pal wants to send a message to Sam\n"
                  "  | See you\n"
                  "  | at \\x1b[31m6\n"
                  "Sent messages can't be unsent.\n"
                  "Send? [y/N] ");
        t.type(c.typed);
        EXPECT_EQ(t.decided, std::vector<bool>{c.send}) << c.typed;
        EXPECT_FALSE(t.panel->isShowing());
        EXPECT_TRUE(
            t.out.str().ends_with(c.send ? "Send? [y/N] Sending.\n" : "Send? [y/N] Not sending.\n"))
            << t.out.str();
        // type() fails if the loop gets nothing, so this also shows that the panel goes on reading
        // between requests and discards what it reads.
        t.type("y");  // nothing is shown any more
        EXPECT_EQ(t.decided.size(), 1u);
    }
}

TEST(TerminalApprovalPanel, ANewerRequestOrTheModelClosingItSaysSo) {
    TerminalPanel t;
    t.show(request(t.loop, "first"));
    // The first request is replaced without a call to its callback: the single true recorded below
    // belongs to the second. The agent's name is escaped just as message text is.
    t.show(request(t.loop, "second", "Other\x1b]0;x\x07"));
    const std::string shown = t.out.str();
    EXPECT_NE(shown.find("\nA newer request took the place of this one; it wasn't sent.\n"),
              std::string::npos);
    EXPECT_NE(shown.find("Other\\x1b]0;x\\x07 wants to send a message to Sam\n"),
              std::string::npos);
    t.type("y");  // answers the newer one
    EXPECT_EQ(t.decided, std::vector<bool>{true});

    t.show(request(t.loop, "third"));
    // Closing from outside prints a line but decides nothing, so decided still holds one entry at
    // the end.
    t.panel->close();  // the deadline passed
    EXPECT_TRUE(t.out.str().ends_with("\nThe request was closed; nothing to answer.\n"));
    t.panel->close();  // once only
    // Including the prompt in the expected ending makes a second closing line fail the check,
    // which the shorter ending above would let through.
    EXPECT_TRUE(
        t.out.str().ends_with("Send? [y/N] \nThe request was closed; nothing to answer.\n"));
    t.type("y");
    EXPECT_EQ(t.decided, std::vector<bool>{true});
}

}  // namespace
}  // namespace orvell::app
