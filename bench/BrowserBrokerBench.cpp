// A Browser tool call from `handle` to its result frame, through the broker, a relay standing
// in for the native-messaging host and an extension on its own thread, beside the same frames
// ping-ponged over the same pipes and threads without broker, connector or JSON.
//
// - The loop thread runs an AsioLoop with the broker and the connector. The relay's poll task
//   writes each polled command, 4-byte length first, into the command pipe.
// - The extension thread reads command frames and writes result frames into the result pipe.
// - The reader thread (the relay's other half) reads result frames and posts each to the
//   broker's `deliver`.
// - BM_ListTabs: list_tabs answered with three tabs. BM_ListTabsPingPong: the same command and
//   result bytes, main thread -> loop -> pipe -> extension -> pipe -> reader -> loop -> main.
// - BM_ReadPage: read_page of a 100 KB page (two commands: tab_info, read_page), beside
//   BM_ReadPagePingPong, two ping-pongs of the same frames.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "bench/BenchSupport.hpp"
#include "connectors/browser/BrowserConnector.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/process/ProcessStartup.hpp"
#include "platform/runtime/AsioLoop.hpp"

namespace orvell {
namespace {

using namespace std::chrono_literals;
using browser::BrowserBroker;
using browser::BrowserConnector;
using browser::BrowserStateStore;

const std::string kPageText(100 * 1024, 'p');
const std::string kFixedId = "00000000-0000-4000-8000-000000000000";

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void writeFrame(int fd, const std::string& text) {
    const auto length = static_cast<std::uint32_t>(text.size());
    std::string frame(reinterpret_cast<const char*>(&length), 4);
    frame += text;
    writeAll(fd, frame.data(), frame.size());
}

std::optional<std::string> readFrame(int fd) {
    std::uint32_t length = 0;
    if (!readAll(fd, reinterpret_cast<char*>(&length), 4)) {
        return std::nullopt;
    }
    std::string text(length, '\0');
    if (!readAll(fd, text.data(), length)) {
        return std::nullopt;
    }
    return text;
}

JSONValue tab(std::int64_t id) {
    return JSONObject{{"tabId", id},
                      {"windowId", 1},
                      {"url", "https://example.com/page/" + std::to_string(id)},
                      {"title", "A page of the example site"},
                      {"active", id == 1},
                      {"incognito", false}};
}

// What the extension answers to a command.
JSONValue answerTo(const ExtensionCommand& command) {
    if (command.action == "list_tabs") {
        return JSONObject{{"tabs", JSONArray{tab(1), tab(2), tab(3)}}};
    }
    if (command.action == "read_page") {
        return JSONObject{{"url", *command.arguments.find("expectUrl")}, {"text", kPageText}};
    }
    return tab(1);  // tab_info
}

std::string resultText(const ExtensionCommand& command) {
    return encodeJson(ExtensionResult{command.commandId, true, answerTo(command), std::nullopt});
}

class Bridge {
public:
    Bridge() {
        ::signal(SIGPIPE, SIG_IGN);
        if (::pipe(commands_) != 0 || ::pipe(results_) != 0) {
            std::abort();
        }
        broker_ = BrowserBroker::make(loop_, [this] { return loop_.now(); });
        auto store = std::make_shared<BrowserStateStore>(std::nullopt);
        connector_ = std::make_unique<BrowserConnector>(broker_, store, 18s,
                                                        [this] { return loop_.wallNow(); });
        BrowserRules rules;
        rules.sites.mode = BrowserSitesMode::all;
        rules.tabs = BrowserTabsMode::all;
        connector_->setPolicies({ConnectorID::browser, {{"app", "App", AccessLevel::read, rules}}});

        // The same frames, made once, for the ping-pongs.
        const ExtensionCommand listTabs{kFixedId, "list_tabs", {}};
        const ExtensionCommand tabInfo{kFixedId, "tab_info", {{"tabId", 1}}};
        const ExtensionCommand readPage{
            kFixedId,
            "read_page",
            {{"tabId", 1}, {"expectUrl", "https://example.com/page/1"}, {"maxCharacters", 100000}}};
        for (const ExtensionCommand* command : {&listTabs, &tabInfo, &readPage}) {
            canned_[encodeJson(*command)] = resultText(*command);
        }
        listTabsFrames_ = {encodeJson(listTabs)};
        readPageFrames_ = {encodeJson(tabInfo), encodeJson(readPage)};

        loopThread_ = std::thread([this] { loop_.run(); });
        extensionThread_ = std::thread([this] { runExtension(); });
        readerThread_ = std::thread([this] { runReader(); });
        loop_.post([this] {
            scope_ = std::make_unique<TaskScope>(loop_);
            scope_->spawn(relay(this));
        });
        // Wait for the first poll so Chrome counts as connected.
        while (!connected_.load()) {
            std::this_thread::sleep_for(1ms);
        }
    }

    ~Bridge() {
        std::promise<void> stopped;
        loop_.post([&] {
            scope_.reset();
            stopped.set_value();
        });
        stopped.get_future().wait();
        ::close(commands_[1]);  // the extension sees the end, closes its end of results
        extensionThread_.join();
        readerThread_.join();
        loop_.post([this] { loop_.stop(); });
        loopThread_.join();
        ::close(commands_[0]);
        ::close(results_[0]);
    }

    // One tool call from `handle` to its result frame.
    void call(const std::string& tool, const std::string& arguments) {
        CallFrame frame;
        frame.id = "bench";
        frame.connector = ConnectorID::browser;
        frame.tool = tool;
        frame.arguments = readJson(arguments).objectValue().value();
        frame.agent = CallAgent{"app", "App"};
        std::promise<bool> done;
        loop_.post([&] { spawn(loop_, handleOne(this, std::move(frame), &done)); });
        if (!done.get_future().get()) {
            std::abort();
        }
    }

    // The same frames without broker, connector or JSON.
    void pingPong(bool readPage) {
        const std::vector<std::string>& frames = readPage ? readPageFrames_ : listTabsFrames_;
        std::promise<void> done;
        loop_.post([&] {
            raw_ = true;
            rawDone_ = &done;
            rawFrames_ = &frames;
            rawNext_ = 1;
            writeFrame(commands_[1], frames[0]);
        });
        done.get_future().wait();
    }

private:
    static Task<void> relay(Bridge* self) {
        for (;;) {
            // Built before the co_await: g++ 12 mishandles a braced argument there.
            BridgePollRequest request{BrowserKind::chrome, "1.0", 25'000};
            BridgePollReply reply = co_await self->broker_->poll(std::move(request));
            self->connected_ = true;
            for (const ExtensionCommand& command : reply.commands) {
                writeFrame(self->commands_[1], encodeJson(command));
            }
        }
    }

    static Task<void> handleOne(Bridge* self, CallFrame frame, std::promise<bool>* done) {
        ResultFrame result = co_await self->connector_->handle(std::move(frame));
        done->set_value(result.outcome.isSuccess());
    }

    void runExtension() {
        while (std::optional<std::string> text = readFrame(commands_[0])) {
            if (auto it = canned_.find(*text); it != canned_.end() && raw_.load()) {
                writeFrame(results_[1], it->second);
                continue;
            }
            writeFrame(results_[1], resultText(decodeJson<ExtensionCommand>(*text)));
        }
        ::close(results_[1]);
    }

    void runReader() {
        while (std::optional<std::string> text = readFrame(results_[0])) {
            if (raw_.load()) {
                loop_.post([this] {
                    if (rawNext_ < rawFrames_->size()) {
                        writeFrame(commands_[1], (*rawFrames_)[rawNext_++]);
                        return;
                    }
                    raw_ = false;
                    rawDone_->set_value();
                });
                continue;
            }
            ExtensionResult result = decodeJson<ExtensionResult>(*text);
            loop_.post([this, result = std::move(result)] { broker_->deliver(result); });
        }
    }

    AsioLoop loop_;
    std::shared_ptr<BrowserBroker> broker_;
    std::unique_ptr<BrowserConnector> connector_;
    std::unique_ptr<TaskScope> scope_;
    int commands_[2]{};
    int results_[2]{};
    std::map<std::string, std::string> canned_;
    std::vector<std::string> listTabsFrames_;
    std::vector<std::string> readPageFrames_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> raw_{false};
    std::promise<void>* rawDone_ = nullptr;
    const std::vector<std::string>* rawFrames_ = nullptr;
    std::size_t rawNext_ = 0;
    std::thread loopThread_;
    std::thread extensionThread_;
    std::thread readerThread_;
};

Bridge& bridge() {
    static Bridge instance;
    return instance;
}

void BM_ListTabs(benchmark::State& state) {
    Bridge& b = bridge();
    for (auto _ : state) {
        b.call("list_tabs", R"({"browser":"CHROME"})");
    }
}

void BM_ListTabsPingPong(benchmark::State& state) {
    Bridge& b = bridge();
    for (auto _ : state) {
        b.pingPong(false);
    }
}

void BM_ReadPage(benchmark::State& state) {
    Bridge& b = bridge();
    for (auto _ : state) {
        b.call("read_page", R"({"tabId":"tab_chrome_1","maxCharacters":100000})");
    }
}

void BM_ReadPagePingPong(benchmark::State& state) {
    Bridge& b = bridge();
    for (auto _ : state) {
        b.pingPong(true);
    }
}

BENCHMARK(BM_ListTabs)->UseRealTime();
BENCHMARK(BM_ListTabsPingPong)->UseRealTime();
BENCHMARK(BM_ReadPage)->UseRealTime();
BENCHMARK(BM_ReadPagePingPong)->UseRealTime();

}  // namespace
}  // namespace orvell

int main(int argc, char** argv) {
    // As every program of ours starts.
    orvell::prepareProcess();
    return orvell::bench::runWithRatios(
        argc, argv,
        {{"BM_ListTabs/real_time", "BM_ListTabsPingPong/real_time"},
         {"BM_ReadPage/real_time", "BM_ReadPagePingPong/real_time"}});
}
