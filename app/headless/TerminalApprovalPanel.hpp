#pragma once
// TerminalApprovalPanel: the send approval panel of a computer without windows, on the terminal
// the application runs in. When its input is a terminal, showing a request prints who wants to
// send to whom, the text, "Sent messages can't be unsent." and "Send? [y/N]"; the next line the
// person types answers it ("y" or "yes", any case, sends; anything else doesn't). A newer request
// or the model closing the shown one prints one line saying so. When the input is not a terminal
// nothing is shown and nothing is read, so every request waits for its deadline and is refused.
//
// Lines are read on a thread of the panel's own and handed to the main loop, where everything
// else happens; what is printed passes through terminalSafe first.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "app/model/AppPlatform.hpp"

namespace orvell::app {

class TerminalApprovalPanel final : public SendApprovalPanel {
public:
    static constexpr std::string_view kTitle = "Approve Message";
    static constexpr std::string_view kCaption = "Sent messages can't be unsent.";
    static constexpr std::string_view kPrompt = "Send? [y/N] ";
    static constexpr std::string_view kReplacedLine =
        "A newer request took the place of this one; it wasn't sent.";
    static constexpr std::string_view kClosedLine = "The request was closed; nothing to answer.";
    // The longest answer line kept; the rest of a longer line is dropped.
    static constexpr std::size_t kLongestLine = 4096;

    // Reads answers from `input` (not owned, left open) when it is a terminal, and prints to
    // `output`. `loop` and `output` outlive the panel.
    TerminalApprovalPanel(MainLoop& loop, int input, std::ostream& output);
    // Stops and joins the reader.
    ~TerminalApprovalPanel() override;
    TerminalApprovalPanel(const TerminalApprovalPanel&) = delete;
    TerminalApprovalPanel& operator=(const TerminalApprovalPanel&) = delete;

    void show(std::shared_ptr<SendApprovalViewModel> viewModel,
              std::function<void(bool send)> decide) override;
    void close() override;

    // One line the person typed (without its line end), on the main loop: answers the shown
    // request, or is ignored when none is shown.
    void answer(std::string_view line);

    // Whether a request is shown and waits for a line.
    bool isShowing() const { return static_cast<bool>(decide_); }
    // Whether the input is a terminal, so requests are shown.
    bool readsInput() const { return reads_; }

    // Whether a typed line means "send".
    static bool meansSend(std::string_view line);

private:
    struct Link;
    void readLines(int input, int stop);

    MainLoop& loop_;
    std::ostream& output_;
    bool reads_ = false;
    std::function<void(bool)> decide_;
    std::shared_ptr<Link> link_;
    int stopPipe_[2] = {-1, -1};
    std::thread reader_;
};

}  // namespace orvell::app
