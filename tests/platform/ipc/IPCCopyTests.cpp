// Large arguments move from the caller into the frame and out of the frame into the receiver:
// counted by the large allocations a round trip makes (this test program counts them).
// The receiver's string grows as the bytes come, by doubling, so it is allocated a few times;
// a copy anywhere on the way would add the whole argument once more.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/ipc/IPCListener.hpp"
#include "platform/runtime/SerialQueue.hpp"
#include "tests/platform/ipc/IPCTesting.hpp"
#include "tests/support/PlainConnectorEndpoint.hpp"
#include "tests/support/TemporaryFolder.hpp"

// ThreadSanitizer's runtime brings its own new and delete, which can't be replaced.
#if defined(__SANITIZE_THREAD__)
#define ORVELL_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVELL_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef ORVELL_COUNT_ALLOCATIONS
#define ORVELL_COUNT_ALLOCATIONS 1
#endif

namespace {

[[maybe_unused]] constexpr std::size_t kLarge = 1024 * 1024;
std::atomic<bool> counting{false};
std::atomic<std::size_t> largeBytes{0};

}  // namespace

// Every plain form of new and delete, so that each pair meets in malloc and free.
#if ORVELL_COUNT_ALLOCATIONS
#if defined(__GNUC__) && !defined(__clang__)
// These are the replacements themselves, so free() is the right match here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
static void* countedAllocation(std::size_t size) {
    if (size >= kLarge && counting.load(std::memory_order_relaxed)) {
        largeBytes.fetch_add(size, std::memory_order_relaxed);
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* operator new(std::size_t size) {
    if (void* block = countedAllocation(size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return countedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return countedAllocation(size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
#endif

namespace orvell {
namespace {

// Keeps what a call brings and answers "ok".
class KeepingAgent final : public testing::PlainConnectorEndpoint {
public:
    OneShot<std::string> received;

    void call(std::string call, XPCReply<std::string> reply) override {
        received.resolve(std::move(call));
        reply("ok");
    }
};

TEST(IPCCopyTest, A4MiBArgumentIsNeverCopiedWholeOnItsWayAcross) {
    if (!ORVELL_COUNT_ALLOCATIONS) {
        GTEST_SKIP() << "this build's allocator can't be counted";
    }
    testing::TemporaryFolder temp;
    SerialQueue agentQueue{"agent"};
    SerialQueue appQueue{"app"};
    IPCOptions options{temp / "sockets", testing::testVerifier()};
    auto agent = std::make_shared<KeepingAgent>();
    IPCListener listener("test.agent", CodeSigningRequirement::peerRequirement("test.host"),
                         agentQueue, options);
    listener.setDelegate([agent](const std::shared_ptr<IPCConnection>& connection) {
        connection->setExportedObject(std::make_shared<ConnectorXPCExport>(agent));
        return true;
    });
    listener.resume();
    auto connection = IPCConnection::toService(
        "test.agent", CodeSigningRequirement::peerRequirement("test.host"), appQueue, options);
    connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
    connection->resume();
    auto remote = ConnectorXPCProxy::make(connection, nullptr);
    // Connected first, so only the call itself is counted.
    OneShot<std::string> first;
    remote->localStatusWithReply(XPCReply<std::string>([=](std::string s) { first.resolve(s); }));
    ASSERT_EQ(testing::awaitValue(first), "{}");

    std::string data(4 * 1024 * 1024, 'q');
    OneShot<std::string> answer;
    largeBytes = 0;
    counting = true;
    remote->call(std::move(data), XPCReply<std::string>([=](std::string s) { answer.resolve(s); }));
    EXPECT_EQ(testing::awaitValue(answer), "ok");
    const std::string received = testing::awaitValue(agent->received);
    counting = false;
    EXPECT_EQ(received.size(), 4u * 1024 * 1024);
    // The receiver's string alone, grown to its size: the caller's bytes were moved into the
    // frame and written from there, and the receiver read them straight into the string the
    // agent got (1 MiB, then 4 MiB as it grew).
    EXPECT_GE(largeBytes.load(), 4u * 1024 * 1024);
    EXPECT_LT(largeBytes.load(), 8u * 1024 * 1024);
}

}  // namespace
}  // namespace orvell
