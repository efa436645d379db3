#include "platform/ipc/IPCListener.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/ipc/IPCIOThread.hpp"
#include "platform/ipc/IPCSocketFolder.hpp"
#include "platform/ipc/detail/ConnectionCore.hpp"

namespace orvell {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

namespace {

// Whether a listener answers on the socket at `path`; never waits for it.
bool someoneListens(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "Couldn't make a socket");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    // A full backlog is a listener too.
    if (result == 0 || error == EAGAIN || error == EWOULDBLOCK) {
        return true;
    }
    if (error == ECONNREFUSED || error == ENOENT) {
        return false;
    }
    throw std::system_error(error, std::generic_category(),
                            "Couldn't check the socket " + path.string());
}

// The listener's count of its connections: all those open, and those not through the handshake.
struct Admissions {
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> unchecked{0};

    // One place of `count`, given back when the last copy is dropped.
    static std::shared_ptr<void> hold(const std::shared_ptr<Admissions>& admissions,
                                      std::atomic<std::size_t> Admissions::*count) {
        (admissions.get()->*count).fetch_add(1, std::memory_order_acq_rel);
        return std::shared_ptr<void>(nullptr, [admissions, count](void*) {
            (admissions.get()->*count).fetch_sub(1, std::memory_order_acq_rel);
        });
    }
};

}  // namespace

struct IPCListener::Core : std::enable_shared_from_this<IPCListener::Core> {
    Core(std::string name, PeerRequirement requirement, Executor& executor, IPCOptions options)
        : serviceName(std::move(name)),
          folder(options.socketFolder.value_or(IPCSocketFolder::standard())),
          socketPath(IPCSocketFolder::socketPath(folder, serviceName)),
          requirement(std::move(requirement)),
          verifier(options.verifier ? std::move(options.verifier) : PeerVerifier::standard()),
          executor(executor),
          acceptor(IPCIOThread::context()),
          retry(IPCIOThread::context()) {}

    const std::string serviceName;
    const std::filesystem::path folder;
    const std::filesystem::path socketPath;
    const PeerRequirement requirement;
    const std::shared_ptr<const PeerVerifier> verifier;
    Executor& executor;

    mutable std::mutex mutex;
    bool alive = true;
    bool bound = false;
    // The lock file held while serving, and the socket file this listener made.
    int lock = -1;
    FileIdentity boundSocket;
    Delegate delegate;
    std::map<const ipc_detail::ConnectionCore*, std::shared_ptr<IPCConnection>> connections;

    const std::shared_ptr<Admissions> admissions = std::make_shared<Admissions>();

    // I/O thread only, once listening.
    stream::acceptor acceptor;
    asio::steady_timer retry;
    // Whether new connections are being closed for the caps (logged once each time).
    bool full = false;

    bool isAlive() const {
        std::lock_guard lock(mutex);
        return alive;
    }

    void accept() {
        acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& error,
                                                          stream::socket socket) {
            if (!self->isAlive() || error == asio::error::operation_aborted) {
                return;
            }
            if (error) {
                // Out of descriptors or the like: try again shortly rather than spin.
                self->retry.expires_after(std::chrono::milliseconds(100));
                self->retry.async_wait([self](const boost::system::error_code& waited) {
                    if (!waited && self->isAlive()) {
                        self->accept();
                    }
                });
                return;
            }
            self->admit(std::move(socket));
            self->accept();
        });
    }

    // I/O thread: check the peer before reading anything, then offer the connection.
    void admit(stream::socket socket) {
        // Past the caps a connection costs nothing more than its closing.
        const std::size_t open = admissions->open.load(std::memory_order_acquire);
        const std::size_t unchecked = admissions->unchecked.load(std::memory_order_acquire);
        if (open >= IPCListener::maximumConnections ||
            unchecked >= IPCListener::maximumUncheckedConnections) {
            if (!full) {
                full = true;
                ipc_detail::logger().notice(
                    "Closing new connections to %{public}s at once: %{public}zu are open, "
                    "%{public}zu of them not through the handshake",
                    serviceName, open, unchecked);
            }
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        full = false;
        ipc_detail::prepareSocket(socket.native_handle());
        const std::optional<PeerCredentials> peer = socketPeerCredentials(socket.native_handle());
        // The process itself is held from before the check (and must still run after it, so
        // the check was of it and not of a process given its pid since): its challenge is made
        // after the check, and only it may answer.
        std::optional<PeerProcess> process = peer ? PeerProcess::open(peer->pid) : std::nullopt;
        if (!process || !verifier->verify(*peer, requirement) || !process->executable()) {
            ipc_detail::logger().notice(
                "Refused a connection to %{public}s from process %{public}d: not the program its "
                "requirement names",
                serviceName, peer ? peer->pid : 0);
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        ipc_detail::ConnectionSettings settings;
        settings.role = ipc_detail::Role::server;
        settings.serviceName = serviceName;
        settings.requirement = requirement;
        settings.verifier = verifier;
        settings.executor = &executor;
        // The executor may be gone once the listener is: look at it only while alive.
        std::lock_guard lock(mutex);
        if (!alive) {
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        auto core = std::make_shared<ipc_detail::ConnectionCore>(std::move(settings));
        core->adopt(std::move(socket), *peer, std::move(*process),
                    ipc_detail::Admission{Admissions::hold(admissions, &Admissions::open),
                                          Admissions::hold(admissions, &Admissions::unchecked)});
        executor.post([self = shared_from_this(), core] { self->offer(core); });
    }

    // Executor: the delegate decides.
    void offer(const std::shared_ptr<ipc_detail::ConnectionCore>& core) {
        auto connection = std::make_shared<IPCConnection>(IPCConnection::Adopt{core});
        Delegate decide;
        {
            std::lock_guard lock(mutex);
            if (!alive) {
                return;
            }
            decide = delegate;
            connections.emplace(core.get(), connection);
        }
        // The hook runs on this executor, so never before this function has returned.
        core->setEndHook([weak = weak_from_this(), key = core.get()] {
            if (auto self = weak.lock()) {
                self->forget(key);
            }
        });
        if (!decide || !decide(connection)) {
            forget(core.get());
            return;
        }
        connection->resume();
    }

    void forget(const ipc_detail::ConnectionCore* key) {
        // Released after the lock: its destructor closes the connection.
        std::shared_ptr<IPCConnection> gone;
        std::lock_guard lock(mutex);
        auto found = connections.find(key);
        if (found != connections.end()) {
            gone = std::move(found->second);
            connections.erase(found);
        }
    }
};

IPCListener::IPCListener(std::string serviceName, PeerRequirement requirement, Executor& executor,
                         IPCOptions options)
    : core_(std::make_shared<Core>(std::move(serviceName), std::move(requirement), executor,
                                   std::move(options))) {}

IPCListener::~IPCListener() {
    invalidate();
    std::map<const ipc_detail::ConnectionCore*, std::shared_ptr<IPCConnection>> connections;
    {
        std::lock_guard lock(core_->mutex);
        connections.swap(core_->connections);
    }
}

void IPCListener::setDelegate(Delegate delegate) {
    std::lock_guard lock(core_->mutex);
    core_->delegate = std::move(delegate);
}

void IPCListener::resume() {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->bound || !core_->alive) {
            return;
        }
    }
    IPCSocketFolder::prepare(core_->folder);
    // One lock file per service decides who serves: whoever holds it may replace the socket.
    const std::filesystem::path lockPath =
        core_->socketPath.parent_path() / (core_->serviceName + ".lock");
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Couldn't open the lock of " + core_->serviceName);
    }
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lock);
        if (error == EWOULDBLOCK) {
            throw std::system_error(std::make_error_code(std::errc::address_in_use),
                                    "Another process listens on " + core_->serviceName);
        }
        throw std::system_error(error, std::generic_category(),
                                "Couldn't lock the socket of " + core_->serviceName);
    }
    // Gives the lock back unless listening works out.
    struct LockGuard {
        int fd;
        ~LockGuard() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } lockGuard{lock};
    struct stat info {};
    if (::lstat(core_->socketPath.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            throw std::system_error(std::make_error_code(std::errc::file_exists),
                                    core_->socketPath.string() + " is not a socket");
        }
        // A listener of a build without the lock may still answer there.
        if (someoneListens(core_->socketPath)) {
            throw std::system_error(std::make_error_code(std::errc::address_in_use),
                                    "Another process listens on " + core_->serviceName);
        }
        ::unlink(core_->socketPath.c_str());
    }
    boost::system::error_code error;
    stream::endpoint endpoint(core_->socketPath.string());
    core_->acceptor.open(endpoint.protocol(), error);
    if (!error) {
        // Accepted sockets take the credentials setting from here, so even a client's first
        // bytes carry them.
        ipc_detail::prepareSocket(core_->acceptor.native_handle());
        core_->acceptor.bind(endpoint, error);
    }
    if (!error) {
        core_->acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    struct stat made {};
    if (!error && ::lstat(core_->socketPath.c_str(), &made) != 0) {
        error = boost::system::error_code(errno, boost::system::generic_category());
    }
    if (error) {
        boost::system::error_code ignored;
        core_->acceptor.close(ignored);
        throw std::system_error(error.value(), std::generic_category(),
                                "Couldn't listen on " + core_->serviceName);
    }
    {
        std::lock_guard guard(core_->mutex);
        core_->lock = std::exchange(lockGuard.fd, -1);
        core_->boundSocket = FileIdentity{made.st_dev, made.st_ino};
    }
    {
        std::lock_guard lock(core_->mutex);
        core_->bound = true;
    }
    asio::post(IPCIOThread::context(), [core = core_] {
        if (core->isAlive()) {
            core->accept();
        }
    });
}

void IPCListener::invalidate() {
    bool bound = false;
    int lock = -1;
    FileIdentity boundSocket;
    Delegate delegate;
    {
        std::lock_guard guard(core_->mutex);
        if (!core_->alive) {
            return;
        }
        core_->alive = false;
        bound = core_->bound;
        lock = std::exchange(core_->lock, -1);
        boundSocket = core_->boundSocket;
        delegate = std::move(core_->delegate);
    }
    if (bound) {
        // Only the socket this listener made: another listener may own the path by now.
        struct stat info {};
        if (::lstat(core_->socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
            FileIdentity{info.st_dev, info.st_ino} == boundSocket) {
            ::unlink(core_->socketPath.c_str());
        }
    }
    if (lock >= 0) {
        ::close(lock);
    }
    asio::post(IPCIOThread::context(), [core = core_] {
        boost::system::error_code ignored;
        core->acceptor.close(ignored);
        core->retry.cancel();
    });
}

const std::string& IPCListener::serviceName() const {
    return core_->serviceName;
}

const std::filesystem::path& IPCListener::socketPath() const {
    return core_->socketPath;
}

std::size_t IPCListener::connectionCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->connections.size();
}

}  // namespace orvell
