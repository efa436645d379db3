/*
 * Carries messages between Chrome's extension, as length-prefixed JSON on standard input and
 * output, and the broker behind a transport. After the origin check, the calling thread reads the
 * extension's messages, a writer thread empties a queue of frames, and a poller asks the transport
 * for commands. They share one State under one mutex and condition variable. A hello sets the
 * version that later polls report and queues a welcome; a result goes straight to the transport.
 * Commands are queued, and the next poll starts only once the last of them is written.
 */
#include "connectors/browser/ChromeNativeHost.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/ipc/BrowserBridgeClient.hpp"

namespace orvell::browser {

namespace {

// Reads up to `size` bytes, retrying EINTR; 0 at the end of input, -1 on failure.
ssize_t readSome(int fd, char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
}

// Writes all of `bytes`, looping over short writes and EINTR; false on failure.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Adapts the real client to the interface, so the core knows only BridgeTransport and can run with
// another one.
class BridgeClientTransport final : public BridgeTransport {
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

// Limits welcomes alone. Command frames need no such count, since no new poll starts while those
// of the last one are waiting.
constexpr std::size_t kMaximumQueuedWelcomes = 64;

}  // namespace

// Starts at 1 because argument 0 is the program. This only recognises the kind of launch by its
// prefix; ChromeNativeHostCore::run compares the full origin.
bool ChromeNativeHost::isLaunchedByChrome(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].starts_with("chrome-extension://")) {
            return true;
        }
    }
    return false;
}

// Puts the length before the text as four bytes, lowest first: 300 is 0x012C and becomes 2C 01 00
// 00. The length must fit 32 bits; State::encoded checks its limit before calling this.
std::string ChromeNativeHost::frame(std::string_view message) {
    const auto length = static_cast<std::uint32_t>(message.size());
    std::string framed;
    framed.reserve(message.size() + 4);
    for (int shift = 0; shift < 32; shift += 8) {
        framed.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    framed.append(message);
    return framed;
}

// Returns none for end of input, a failed read and an excessive length alike, and the caller stops
// on each. A length of 0 gives an empty string, which is not the same as none.
std::optional<std::string> ChromeNativeHost::readMessage(int fd) {
    unsigned char header[4];
    std::size_t have = 0;
    // A pipe may hand over fewer bytes than asked for, even within the header.
    while (have < 4) {
        const ssize_t n = readSome(fd, reinterpret_cast<char*>(header) + have, 4 - have);
        if (n <= 0) {
            return std::nullopt;
        }
        have += static_cast<std::size_t>(n);
    }
    // The bytes are unsigned, so none is sign-extended: 2C 01 00 00 gives 0x2C + 0x01 * 256 = 300.
    const std::uint32_t length =
        static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
        static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    // The body stays unread, so the stream no longer stands at a header and reading can't go on
    // after this.
    if (length > maximumIncomingBytes) {
        return std::nullopt;
    }
    // Grown as bytes arrive: a header alone never makes the host hold 64 MiB.
    std::string body;
    char chunk[64 * 1024];
    while (body.size() < length) {
        // Asks for no more than this message still lacks, or the next header would be swallowed.
        // For 70000 bytes the first request is 65536 and, if that is filled, the second 4464.
        const std::size_t want = std::min<std::size_t>(sizeof chunk, length - body.size());
        const ssize_t n = readSome(fd, chunk, want);
        if (n <= 0) {
            return std::nullopt;
        }
        body.append(chunk, static_cast<std::size_t>(n));
    }
    return body;
}

// Doesn't return: each path ends in _exit, which runs no static destructors under the threads
// still at work. SIGPIPE is ignored so that writing to a closed pipe fails with an error that
// writeAll can report, instead of killing the process.
void ChromeNativeHost::run(const std::vector<std::string>& arguments) {
    ::signal(SIGPIPE, SIG_IGN);
    // The frames go to a private copy of standard output; whatever else prints goes to standard
    // error, so no stray text can break the frame stream.
    const int output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (output < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::_exit(0);
    }
    ChromeNativeHostCore::Options options;
    options.input = STDIN_FILENO;
    options.output = output;
    options.error = STDERR_FILENO;
    options.transport = std::make_shared<BridgeClientTransport>();
    options.sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
    // Lets the writer thread end the process while the main thread is blocked reading input.
    options.exit = [](int status) { ::_exit(status); };
    // Not destroyed: the other threads are still running when the process ends.
    auto* core = new ChromeNativeHostCore(std::move(options));
    ::_exit(core->run(arguments));
}

// ---- the core ----

struct ChromeNativeHostCore::State {
    struct Outgoing {
        std::string frame;
        // Called on the writer thread with the mutex free, so it may lock it.
        std::function<void()> done;  // after it was written (or dropped at the end)
        bool isWelcome = false;
    };

    // Set in the constructor before any thread starts and only read afterwards, hence outside the
    // mutex.
    ChromeNativeHostCore::Options options;
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    bool stopping = false;
    std::optional<std::string> version;
    std::deque<Outgoing> queue;
    std::size_t queuedWelcomes = 0;
    std::uint64_t pollGeneration = 0;  // bumped when a poll's commands are all handled
    std::thread writer;
    std::thread poller;
    bool started = false;

    // The encoded frame of a message, or none when it is too large to send.
    static std::optional<std::string> encoded(const HostMessage& message) {
        const std::string text = ConnectorPayload::encode(message);
        // Compares the text without its four length bytes. The caller drops a message that gives
        // none.
        if (text.size() > ChromeNativeHost::maximumOutgoingBytes) {
            return std::nullopt;
        }
        return ChromeNativeHost::frame(text);
    }

    // Takes the mutex itself, so it must not be called with it held: std::mutex isn't recursive.
    // handleReply already holds it and pushes to the queue directly.
    void enqueue(Outgoing item) {
        std::lock_guard lock(mutex);
        if (item.isWelcome) {
            if (queuedWelcomes >= kMaximumQueuedWelcomes) {
                return;  // a browser that does not read gets no more welcomes
            }
            ++queuedWelcomes;
        }
        queue.push_back(std::move(item));
        changed.notify_all();
    }

    // The only place that writes frames, so two can't mix. The write happens outside the lock, so
    // a slow browser holds up neither the reader nor handleReply.
    void writeLoop() {
        for (;;) {
            Outgoing item;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !queue.empty(); });
                // Stopping comes before the queue: frames still waiting are not written.
                if (stopping) {
                    return;
                }
                item = std::move(queue.front());
                queue.pop_front();
                if (item.isWelcome) {
                    --queuedWelcomes;
                }
            }
            if (!writeAll(options.output, item.frame)) {
                // The exit function may return, as the constructor's default does, so the loop has
                // to end itself as well.
                options.exit(0);  // the browser closed its end
                return;
            }
            if (item.done) {
                item.done();
            }
        }
    }

    // Runs one poll at a time: send it, wait until its commands are handled, repeat. The shared
    // pointer keeps State alive for as long as the thread runs.
    static void pollLoop(std::shared_ptr<State> self) {
        for (;;) {
            std::optional<std::string> version;
            std::uint64_t generation = 0;
            {
                std::lock_guard lock(self->mutex);
                if (self->stopping) {
                    return;
                }
                // None until the first hello. Read afresh for each poll, so a later hello shows in
                // the next one.
                version = self->version;
                // Must be read before the poll is sent. The reply may come before the wait below
                // begins; the generation then already differs, say 5 against 4, and the wait ends
                // at once.
                generation = self->pollGeneration;
            }
            // Shared with the callback, which may run after this round is over. The weak pointer
            // makes a reply that arrives after State is gone do nothing.
            auto answered = std::make_shared<std::optional<bool>>();
            std::weak_ptr<State> weak = self;
            self->options.transport->poll(BridgePollRequest{BrowserKind::chrome, version,
                                                            ChromeNativeHost::pollWaitMilliseconds},
                                          [weak, answered](std::optional<BridgePollReply> reply) {
                                              auto state = weak.lock();
                                              if (!state) {
                                                  return;
                                              }
                                              state->handleReply(std::move(reply), answered);
                                          });
            bool gotReply = false;
            {
                std::unique_lock lock(self->mutex);
                self->changed.wait(
                    lock, [&] { return self->stopping || self->pollGeneration != generation; });
                if (self->stopping) {
                    return;
                }
                gotReply = answered->value_or(false);
            }
            // Without a reply the loop pauses, or it would spin while the transport fails. A reply
            // without commands polls again at once, as the waiting time is part of the request.
            if (!gotReply) {
                self->options.sleep(ChromeNativeHost::retryDelay);
            }
        }
    }

    // On the transport's thread: never blocks on the output.
    void handleReply(std::optional<BridgePollReply> reply,
                     const std::shared_ptr<std::optional<bool>>& answered) {
        // Encoded before the mutex is taken, to hold it briefly. A command too large to send is
        // left out and the others still go.
        std::vector<std::string> frames;
        if (reply) {
            for (const ExtensionCommand& command : reply->commands) {
                if (std::optional<std::string> framed = encoded({"command", command})) {
                    frames.push_back(std::move(*framed));
                }
            }
        }
        std::lock_guard lock(mutex);
        *answered = reply.has_value();
        // True for no reply, an empty one, or one whose commands were all too large. No frame will
        // call `done`, so the poll has to be ended here.
        if (frames.empty()) {
            ++pollGeneration;
            changed.notify_all();
            return;
        }
        // The poll is over once its last frame is written.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            Outgoing item{std::move(frames[i]), nullptr, false};
            if (i + 1 == frames.size()) {
                // Runs later on the writer thread, after this lock is gone, so taking the mutex
                // again can't deadlock. With three frames only the third carries it. `this` stays
                // valid because the destructor joins the writer before State is released.
                item.done = [this] {
                    std::lock_guard inner(mutex);
                    ++pollGeneration;
                    changed.notify_all();
                };
            }
            queue.push_back(std::move(item));
        }
        changed.notify_all();
    }
};

// Fills in what the caller left out; the default exit does nothing. No thread starts before run.
ChromeNativeHostCore::ChromeNativeHostCore(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    if (!state_->options.sleep) {
        state_->options.sleep = [](std::chrono::milliseconds delay) {
            std::this_thread::sleep_for(delay);
        };
    }
    if (!state_->options.exit) {
        state_->options.exit = [](int) {};
    }
}

// Sets the flag under the mutex so that a thread about to wait can't miss it, and frees the mutex
// before joining because both threads need it to see the flag. A poller in its retry pause delays
// the join until that ends. After a refused origin there are no threads to join.
ChromeNativeHostCore::~ChromeNativeHostCore() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->changed.notify_all();
    }
    if (state_->poller.joinable()) {
        state_->poller.join();
    }
    if (state_->writer.joinable()) {
        state_->writer.join();
    }
}

// Returns 1 when no argument is the allowed origin, before any thread starts or input is read, and
// 0 once input ends. The threads are still running then; the destructor or the end of the process
// stops them.
int ChromeNativeHostCore::run(const std::vector<std::string>& arguments) {
    bool allowed = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        allowed = allowed || arguments[i] == ChromeNativeHost::allowedOrigin;
    }
    if (!allowed) {
        writeAll(state_->options.error, ChromeNativeHost::refusedOrigin);
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    State& state = *state_;
    state.writer = std::thread([&state] { state.writeLoop(); });
    state.poller = std::thread([self = state_] { State::pollLoop(self); });

    while (std::optional<std::string> message =
               ChromeNativeHost::readMessage(state.options.input)) {
        ExtensionMessage decoded;
        try {
            decoded = decodeJson<ExtensionMessage>(*message);
        } catch (const JsonError&) {
            // Only this message is dropped. Its whole body has been read, so the next header
            // follows.
            continue;  // not a message of ours: ignored
        }
        if (decoded.type == "hello") {
            {
                // The poller reads the version on its own thread.
                std::lock_guard lock(state.mutex);
                state.version = decoded.version;
            }
            if (std::optional<std::string> welcome = State::encoded({"welcome", std::nullopt})) {
                state.enqueue({std::move(*welcome), nullptr, true});
            }
        } else if (decoded.type == "result" && decoded.result) {
            state.options.transport->deliver(*decoded.result, [](bool) {});
        }
    }
    return 0;
}

}  // namespace orvell::browser
