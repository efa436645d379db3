// The Safari extension handler as a program: each line of standard input is one request (the
// JSON array of its input items; a line that does not read is a request with no items), and
// each completion is one line of output, {"request": <line number from 1>, "items": [...]},
// written whole in completion order. At the end of the input it waits for the requests still
// open, then exits 0; a line longer than 64 MiB ends the input and the program exits 1.

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agents/safari-extension/SafariWebExtensionHandler.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/ipc/BrowserBridgeClient.hpp"
#include "platform/process/CommandLine.hpp"

namespace orvell {
namespace {

constexpr std::size_t kLongestLine = std::size_t{64} * 1024 * 1024;

const ProgramUsage kUsage{
    "OrvellSafariExtension",
    {"[--help] [--version]"},
    "The Safari extension's handler: each line of standard input is one request (the JSON\n"
    "array of its input items), answered by one line {\"request\": N, \"items\": [...]} on\n"
    "standard output, relayed through the Browser agent's bridge. It exits at the end of its\n"
    "input, once every request is answered.\n"};

class BridgeClientTransport final : public browser::BridgeTransport {
public:
    void poll(const BridgePollRequest& request,
              std::function<void(std::optional<BridgePollReply>)> reply) override {
        client_.poll(request, std::move(reply));
    }
    void deliver(const ExtensionResult& result, std::function<void(bool)> reply) override {
        client_.deliver(result, std::move(reply));
    }

private:
    BrowserBridgeClient client_;
};

// The requests still open, and the output they share. Completions hold it, so one that comes
// late still finds it.
struct Output {
    std::mutex mutex;
    std::condition_variable allDone;
    std::size_t open = 0;

    void write(std::int64_t request, JSONArray items) {
        const std::string line =
            writeJson(JSONValue(JSONObject{{"request", request}, {"items", std::move(items)}})) +
            "\n";
        std::lock_guard lock(mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        --open;
        allDone.notify_all();
    }
};

// The next line of `fd` without its newline; none at the end of the input. `tooLong` is set
// (and none answered) for a line past the limit.
std::optional<std::string> nextLine(int fd, std::string& buffered, bool& tooLong) {
    std::size_t searched = 0;
    for (;;) {
        const auto newline = buffered.find('\n', searched);
        if (newline != std::string::npos) {
            std::string line = buffered.substr(0, newline);
            buffered.erase(0, newline + 1);
            if (line.size() > kLongestLine) {
                tooLong = true;
                return std::nullopt;
            }
            return line;
        }
        searched = buffered.size();
        if (buffered.size() > kLongestLine) {
            tooLong = true;
            return std::nullopt;
        }
        char chunk[65536];
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            if (buffered.empty()) {
                return std::nullopt;
            }
            return std::exchange(buffered, {});  // a last line without its newline
        }
        buffered.append(chunk, static_cast<std::size_t>(count));
    }
}

int run() {
    auto output = std::make_shared<Output>();
    SafariWebExtensionHandler handler(std::make_shared<BridgeClientTransport>());
    std::string buffered;
    bool tooLong = false;
    std::int64_t number = 0;
    while (std::optional<std::string> line = nextLine(STDIN_FILENO, buffered, tooLong)) {
        ++number;
        const JSONValue items = SafariWebExtensionHandler::inputItemsOfLine(*line);
        {
            std::lock_guard lock(output->mutex);
            ++output->open;
        }
        handler.beginRequest(
            items, [output, number](JSONArray reply) { output->write(number, std::move(reply)); });
    }
    std::unique_lock lock(output->mutex);
    output->allDone.wait(lock, [&] { return output->open == 0; });
    return tooLong ? 1 : 0;
}

}  // namespace
}  // namespace orvell

int main(int argc, char** argv) {
    const orvell::CommandLine line = orvell::CommandLine::parse(orvell::kUsage, argc, argv, {});
    if (line.exitStatus) {
        return *line.exitStatus;
    }
    return orvell::run();
}
