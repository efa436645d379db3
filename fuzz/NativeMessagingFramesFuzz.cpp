// Feeds any byte stream to the native-messaging host as the browser's input, with a bridge that
// takes every delivery and holds every poll. The host must read it to the end without crashing,
// answer status 0, and never hold more than one message at a time.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "connectors/browser/ChromeNativeHost.hpp"

using namespace orvell;
using namespace orvell::browser;

namespace {

class HoldingTransport final : public BridgeTransport {
public:
    void poll(const BridgePollRequest&,
              std::function<void(std::optional<BridgePollReply>)>) override {}
    void deliver(const ExtensionResult&, std::function<void(bool)> reply) override { reply(true); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int input = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (input < 0) {
        return 0;
    }
    const char* bytes = reinterpret_cast<const char*>(data);
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::write(input, bytes + written, size - written);
        if (n <= 0) {
            std::abort();
        }
        written += static_cast<std::size_t>(n);
    }
    ::lseek(input, 0, SEEK_SET);
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    ChromeNativeHostCore::Options options;
    options.input = input;
    options.output = sink;
    options.error = sink;
    options.transport = std::make_shared<HoldingTransport>();
    options.sleep = [](std::chrono::milliseconds) {};
    int status = -1;
    {
        ChromeNativeHostCore host(std::move(options));
        status = host.run({"/x/OrvellBrowser", std::string(ChromeNativeHost::allowedOrigin)});
    }
    ::close(sink);
    ::close(input);
    if (status != 0) {
        std::abort();
    }
    return 0;
}
