/*
 * Asks on a terminal whether one message may be sent and passes the typed answer on. A reader
 * thread waits on the input and a stop pipe, cuts the bytes into lines and posts each to the main
 * loop, where answer() turns it into a call of decide_. That callback is also the state: set while
 * a request is shown, empty otherwise. The thread uses the panel directly only until the
 * destructor joins it; posted lines find the panel through the shared Link.
 */
#include "app/headless/TerminalApprovalPanel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/logging/TerminalText.hpp"

namespace orvell::app {

// What the reader thread holds of the panel: cleared when the panel goes, so no line reaches
// it afterwards.
struct TerminalApprovalPanel::Link {
    std::mutex mutex;
    TerminalApprovalPanel* panel = nullptr;
};

TerminalApprovalPanel::TerminalApprovalPanel(MainLoop& loop, int input, std::ostream& output)
    : loop_(loop), output_(output), link_(std::make_shared<Link>()) {
    link_->panel = this;
    reads_ = input >= 0 && ::isatty(input) == 1;
    if (!reads_) {
        return;
    }
    // The pipe exists to wake the reader out of poll(). Without it the destructor couldn't end the
    // thread, so a failure here leaves the panel acting as if the input were no terminal.
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        reads_ = false;
        return;
    }
    reader_ = std::thread([this, input, stop = stopPipe_[0]] { readLines(input, stop); });
}

TerminalApprovalPanel::~TerminalApprovalPanel() {
    {
        // Cleared first, so a line already posted to the loop finds no panel. The pipe is closed
        // only after the join, as the reader polls its other end until then.
        std::lock_guard lock(link_->mutex);
        link_->panel = nullptr;
    }
    if (reader_.joinable()) {
        const char wake = 0;
        [[maybe_unused]] const auto written = ::write(stopPipe_[1], &wake, 1);
        reader_.join();
    }
    for (const int fd : stopPipe_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void TerminalApprovalPanel::readLines(int input, int stop) {
    std::string line;
    bool overlong = false;
    char buffer[1024];
    for (;;) {
        pollfd fds[2] = {{input, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        const ssize_t count = ::read(input, buffer, sizeof buffer);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (count <= 0) {
            return;  // the end of the input: nothing more will be answered
        }
        for (ssize_t i = 0; i < count; ++i) {
            if (buffer[i] != '\n') {
                // One byte past kLongestLine marks the whole line as overlong, and it is answered
                // as an empty line, which means no. Otherwise a "y", 4095 spaces and further words
                // would be cut down to a plain "y".
                if (line.size() < kLongestLine) {
                    line += buffer[i];
                } else {
                    overlong = true;
                }
                continue;
            }
            std::weak_ptr<Link> weak = link_;
            loop_.post([weak, text = std::exchange(line, {}), overlong] {
                const auto link = weak.lock();
                if (!link) {
                    return;
                }
                TerminalApprovalPanel* panel = nullptr;
                {
                    std::lock_guard lock(link->mutex);
                    panel = link->panel;
                }
                // The panel is destroyed on the loop's thread, so it can't go while this runs.
                if (panel != nullptr) {
                    panel->answer(overlong ? std::string_view("") : std::string_view(text));
                }
            });
            overlong = false;
        }
    }
}

bool TerminalApprovalPanel::meansSend(std::string_view line) {
    // The casts keep bytes above 127 from reaching the character functions as negative values,
    // which they don't accept. " Yes\r" is trimmed and lowered to "yes".
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
        line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.remove_suffix(1);
    }
    std::string lower;
    for (const char c : line) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower == "y" || lower == "yes";
}

void TerminalApprovalPanel::show(std::shared_ptr<SendApprovalViewModel> viewModel,
                                 std::function<void(bool)> decide) {
    if (!reads_ || !viewModel) {
        return;
    }
    // The older request's callback is dropped without being called; only the printed line tells of
    // it.
    if (decide_) {
        decide_ = nullptr;
        output_ << '\n' << kReplacedLine << '\n';
    }
    const SendApprovalRequest& request = viewModel->request;
    output_ << '\n'
            << "== " << kTitle << " ==\n"
            << terminalSafe(request.agentName) << " wants to send a message to "
            << terminalSafe(request.chatName) << '\n';
    // Each line of the text on a line of its own, marked, so no line of it passes for ours.
    std::string_view text = request.text;
    // "a\nb" gives two marked lines. Empty text still gives one, and so does the empty part after
    // a final line break.
    for (;;) {
        const std::size_t end = text.find('\n');
        output_ << "  | " << terminalSafe(text.substr(0, end)) << '\n';
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    output_ << kCaption << '\n' << kPrompt << std::flush;
    decide_ = std::move(decide);
}

void TerminalApprovalPanel::close() {
    if (!decide_) {
        return;
    }
    decide_ = nullptr;
    output_ << '\n' << kClosedLine << std::endl;
}

void TerminalApprovalPanel::answer(std::string_view line) {
    if (!decide_) {
        return;
    }
    const bool send = meansSend(line);
    // Let go first: the decision closes the panel, which then has nothing left to say.
    std::function<void(bool)> decide = std::exchange(decide_, nullptr);
    output_ << (send ? "Sending." : "Not sending.") << std::endl;
    // The callback is a local by now, so it may call show() or close() without being destroyed
    // while it runs.
    decide(send);
}

}  // namespace orvell::app
