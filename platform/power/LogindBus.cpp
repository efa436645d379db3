/*
 * Talks to logind and to the desktop's file manager through sd-bus. Each function opens a
 * connection of its own and closes it before returning, except that listenForSleep hands its
 * connection to a ListeningThread, which keeps it until destroyed. Errors travel as negative errno
 * values, with a few mapped so that one situation gives one code. inhibit and idleHint use
 * blocking calls, while showItems sends its call asynchronously and drives the bus itself to keep
 * to one deadline.
 */
#include "platform/power/LogindBus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

namespace orvell {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// Sends what is still queued before closing, unlike ClosingBusDeleter below.
struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

int openSystemBus(Bus& out) {
    sd_bus* bus = nullptr;
    // This opens a new connection instead of sharing the thread's default one, so it can be handed
    // to another thread.
    const int result = sd_bus_open_system(&bus);
    if (result < 0) {
        return result;
    }
    out.reset(bus);
    return 0;
}

// Owns the connection, the match slot, the eventfd and the thread that serves them. subscribe must
// come before start, while no other thread uses the connection, because an sd_bus object is not
// thread-safe. The object must not be destroyed from within onSignal, since the thread would then
// have to join itself.
class ListeningThread final : public LogindBus::SleepSignal {
public:
    ListeningThread(Bus bus, std::function<void(bool)> onSignal, int stopFd)
        : bus_(std::move(bus)), onSignal_(std::move(onSignal)), stopFd_(stopFd) {}

    int subscribe() {
        return sd_bus_match_signal(bus_.get(), &slot_, kService, kPath, kManager, "PrepareForSleep",
                                   &ListeningThread::received, this);
    }
    void start() {
        thread_ = std::thread([this] { run(); });
    }

    ~ListeningThread() override {
        // The thread is not joinable when subscribe failed and start was never called.
        if (thread_.joinable()) {
            // An eventfd takes an eight-byte integer; adding one makes it readable and so wakes
            // poll.
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
            thread_.join();
        }
        // After the join no other thread touches the bus, so the slot can go, followed by its
        // connection.
        sd_bus_slot_unref(slot_);
        bus_.reset();
        ::close(stopFd_);
    }

private:
    static int received(sd_bus_message* message, void* self, sd_bus_error*) {
        // sd-bus stores a D-Bus boolean as an int, so a bool here would be overrun.
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) >= 0) {
            static_cast<ListeningThread*>(self)->onSignal_(sleeping != 0);
        }
        return 0;
    }

    void run() {
        for (;;) {
            int processed = 0;
            // Each call does a limited piece of work, so it is repeated until it returns 0.
            // Polling sooner could leave messages waiting that are already read into memory.
            while ((processed = sd_bus_process(bus_.get(), nullptr)) > 0) {
            }
            if (processed < 0) {
                return;  // the connection is gone; nothing more will come
            }
            // Watching the eventfd beside the bus lets the destructor end a wait without a
            // timeout. revents start at 0, so after a poll interrupted by EINTR the stop check
            // below does not fire and the loop goes round again.
            pollfd fds[2] = {
                {sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0},
                {stopFd_, POLLIN, 0}};
            std::uint64_t usec = UINT64_MAX;
            sd_bus_get_timeout(bus_.get(), &usec);
            int timeout = -1;
            if (usec != UINT64_MAX) {
                // An absolute time on the monotonic clock.
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                              static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
                // Rounds up to whole milliseconds: with 1500 microseconds left, (1500 + 999) /
                // 1000 = 2. Rounding down would wake too early and then spin with a timeout of 0.
                // INT_MAX caps a long wait, after which the loop computes the rest again.
                timeout = usec <= nowUsec ? 0
                                          : static_cast<int>(std::min<std::uint64_t>(
                                                (usec - nowUsec + 999) / 1000, INT_MAX));
            }
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
        }
    }

    Bus bus_;
    std::function<void(bool)> onSignal_;
    int stopFd_;
    sd_bus_slot* slot_ = nullptr;
    std::thread thread_;
};

}  // namespace

int LogindBus::inhibit(const std::string& what, const std::string& who, const std::string& why,
                       const std::string& mode) {
    Bus bus;
    if (const int opened = openSystemBus(bus); opened < 0) {
        return opened;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method(bus.get(), kService, kPath, kManager, "Inhibit", &error, &reply,
                                    "ssss", what.c_str(), who.c_str(), why.c_str(), mode.c_str());
    sd_bus_error_free(&error);
    if (result < 0) {
        return result;
    }
    int fd = -1;
    result = sd_bus_message_read(reply, "h", &fd);
    // The reply owns its descriptor: keep a copy of our own.
    const int kept = result < 0 ? result : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // The copy is numbered 3 or higher, off the standard streams. Its errno is saved at once,
    // since releasing the reply may change it.
    const int keptError = errno;
    sd_bus_message_unref(reply);
    if (result < 0) {
        return result;
    }
    // The lock outlives `bus`, which closes here, because logind ties it to the descriptor and not
    // to the connection.
    return kept < 0 ? -keptError : kept;
}

std::unique_ptr<LogindBus::SleepSignal> LogindBus::listenForSleep(
    std::function<void(bool)> onSignal, int& error) {
    Bus bus;
    if (const int opened = openSystemBus(bus); opened < 0) {
        error = opened;
        return nullptr;
    }
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        error = -errno;
        return nullptr;
    }
    // The object now owns the bus and stopFd, so the failure return below releases both through
    // its destructor.
    auto listening = std::make_unique<ListeningThread>(std::move(bus), std::move(onSignal), stopFd);
    if (const int subscribed = listening->subscribe(); subscribed < 0) {
        error = subscribed;
        return nullptr;
    }
    listening->start();
    error = 0;
    return listening;
}

int LogindBus::idleHint(IdleHint& out) {
    Bus bus;
    if (const int opened = openSystemBus(bus); opened < 0) {
        // A refused connection is reported like a missing socket, so callers see one code for no
        // system bus.
        return opened == -ECONNREFUSED ? -ENOENT : opened;
    }
    // In microseconds, and applied to each property read below separately.
    sd_bus_set_method_call_timeout(bus.get(), 1'000'000);
    auto failure = [](int result, const sd_bus_error& error) {
        if (sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN,
                                   SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
            return -ENOENT;
        }
        return result;
    };
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int result =
        sd_bus_get_property(bus.get(), kService, "/org/freedesktop/login1/user/self",
                            "org.freedesktop.login1.User", "Display", &error, &reply, "(so)");
    if (result < 0) {
        result = failure(result, error);
        sd_bus_error_free(&error);
        return result;
    }
    const char* sessionId = nullptr;
    const char* sessionPath = nullptr;
    result = sd_bus_message_read(reply, "(so)", &sessionId, &sessionPath);
    // The pointers lead into the reply, so the strings are copied before it is released.
    const std::string id = result >= 0 && sessionId != nullptr ? sessionId : "";
    const std::string path = result >= 0 && sessionPath != nullptr ? sessionPath : "";
    sd_bus_message_unref(reply);
    if (result < 0) {
        return result;
    }
    // logind gives an empty id and the path "/" when there is no display session.
    if (id.empty() || path.empty() || path == "/") {
        return -ENXIO;
    }
    int idle = 0;
    result = sd_bus_get_property_trivial(bus.get(), kService, path.c_str(),
                                         "org.freedesktop.login1.Session", "IdleHint", &error, 'b',
                                         &idle);
    std::uint64_t since = 0;
    if (result >= 0) {
        result = sd_bus_get_property_trivial(bus.get(), kService, path.c_str(),
                                             "org.freedesktop.login1.Session",
                                             "IdleSinceHintMonotonic", &error, 't', &since);
    }
    if (result < 0) {
        result = failure(result, error);
        sd_bus_error_free(&error);
        return result;
    }
    sd_bus_error_free(&error);
    // `out` is written only after both reads succeeded, so a failure leaves the caller's values
    // alone.
    out.idle = idle != 0;
    out.sinceMonotonicMicroseconds = since;
    return 0;
}

namespace {

std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// Closed without waiting for what is still queued: a file manager that is not reading has had
// its chance.
struct ClosingBusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};

// Filled by showItemsAnswered while showItems waits. `answered` is kept apart because a `result`
// of 0 is both the start value and success.
struct ShowItemsOutcome {
    bool answered = false;
    int result = 0;
};

// Called from within sd_bus_process. sd-bus reports its own timeout as an error reply too, so that
// case also ends the wait. -EIO is used when the error gives no errno.
int showItemsAnswered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* outcome = static_cast<ShowItemsOutcome*>(userdata);
    outcome->answered = true;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const int error = sd_bus_message_get_errno(reply);
        outcome->result = error > 0 ? -error : -EIO;
    }
    return 0;
}

}  // namespace

int FileManagerBus::showItems(const std::vector<std::string>& uris,
                              const std::optional<std::string>& address,
                              std::chrono::milliseconds timeout) {
    // One absolute deadline is fixed before connecting, so later steps get only what is left: of
    // 250 ms with 100 ms used, the call gets 150000 microseconds. A negative timeout counts as 0.
    const std::uint64_t deadline =
        monotonicMicroseconds() + static_cast<std::uint64_t>(std::max<std::int64_t>(
                                      0, std::chrono::microseconds(timeout).count()));
    sd_bus* raw = nullptr;
    int result = 0;
    if (address) {
        result = sd_bus_new(&raw);
        if (result < 0) {
            return result;
        }
    } else {
        result = sd_bus_open_user(&raw);
        if (result < 0) {
            return result;
        }
    }
    const std::unique_ptr<sd_bus, ClosingBusDeleter> bus(raw);
    if (address) {
        // A connection built by hand must be told that its peer is a message bus, so that it says
        // Hello and gets a name; sd_bus_open_user does this itself.
        if ((result = sd_bus_set_address(raw, address->c_str())) < 0 ||
            (result = sd_bus_set_bus_client(raw, 1)) < 0 || (result = sd_bus_start(raw)) < 0) {
            return result;
        }
    }

    sd_bus_message* call = nullptr;
    result = sd_bus_message_new_method_call(raw, &call, "org.freedesktop.FileManager1",
                                            "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems");
    if (result < 0) {
        return result;
    }
    // sd-bus wants an array of char pointers ended by null. It copies the strings into the
    // message, so the const_cast leads to no write.
    std::vector<char*> list;
    for (const std::string& uri : uris) {
        list.push_back(const_cast<char*>(uri.c_str()));
    }
    list.push_back(nullptr);
    if ((result = sd_bus_message_append_strv(call, list.data())) >= 0) {
        result = sd_bus_message_append(call, "s", "");  // no startup notification
    }
    ShowItemsOutcome outcome;
    sd_bus_slot* slot = nullptr;
    if (result >= 0) {
        // The timeout passed on is relative, and 0 would select sd-bus's default, so a deadline
        // already reached becomes 1 microsecond.
        const std::uint64_t now = monotonicMicroseconds();
        result = sd_bus_call_async(raw, &slot, call, &showItemsAnswered, &outcome,
                                   deadline > now ? deadline - now : 1);
    }
    sd_bus_message_unref(call);
    if (result < 0) {
        return result;
    }
    while (!outcome.answered) {
        result = sd_bus_process(raw, nullptr);
        if (result < 0) {
            break;
        }
        // Work was done and more may be ready, so process again before waiting.
        if (result > 0) {
            continue;
        }
        const std::uint64_t now = monotonicMicroseconds();
        if (now >= deadline) {
            result = -ETIMEDOUT;
            break;
        }
        result = sd_bus_wait(raw, deadline - now);
        if (result < 0 && result != -EINTR) {
            break;
        }
    }
    // Forgets a call still waiting, so that nothing calls back into this frame.
    sd_bus_slot_unref(slot);
    if (!outcome.answered) {
        return result < 0 ? result : -ETIMEDOUT;
    }
    return outcome.result;
}

}  // namespace orvell
