/*
 * Reads a JSON object from a file and answers lookups in it by key. main() ties the parts
 * together: under one mutex it prefers the override, then the copy already loaded, and only then
 * reads the file at standardLocation(). Each failure on the way, from an unknown program path to
 * text that isn't JSON, ends in an information without keys rather than an exception.
 */
#include "app/model/BundleInformation.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"

namespace orvell::app {

namespace {

// The information is small; a larger file is not ours.
constexpr std::streamsize kMaximumSize = 1 << 20;

struct MainInformation {
    std::mutex mutex;
    std::optional<BundleInformation> loaded;    // from the file, once read
    std::optional<BundleInformation> override;  // a test's own
};

MainInformation& mainInformation() {
    static MainInformation shared;
    return shared;
}

}  // namespace

BundleInformation BundleInformation::load(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        return {};
    }
    // One byte more than the limit, so a file that is too large shows itself: 1,048,576 bytes are
    // accepted, while 1,048,577 are read and refused.
    std::string text(static_cast<std::size_t>(kMaximumSize) + 1, '\0');
    stream.read(text.data(), kMaximumSize + 1);
    // Reading a shorter file to its end sets the fail and end flags but not bad, so only bad()
    // means an error here.
    if (stream.bad() || stream.gcount() > kMaximumSize) {
        return {};
    }
    text.resize(static_cast<std::size_t>(stream.gcount()));
    try {
        if (auto object = readJson(text).objectValue()) {
            return BundleInformation(std::move(*object));
        }
    } catch (const JsonReadError&) {
    }
    return {};
}

std::filesystem::path BundleInformation::standardLocation() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};  // no program to stand beside: no information
    }
    return program.parent_path() / kFileName;
}

// The lock is held while the file is read, so threads that arrive together cause one read. An
// empty result is kept too, and a file that appears later isn't noticed.
BundleInformation BundleInformation::main() {
    MainInformation& shared = mainInformation();
    std::lock_guard lock(shared.mutex);
    if (shared.override) {
        return *shared.override;
    }
    if (!shared.loaded) {
        shared.loaded = load(standardLocation());
    }
    return *shared.loaded;
}

std::optional<JSONValue> BundleInformation::value(std::string_view key) const {
    if (const JSONValue* found = values_.find(key)) {
        return *found;
    }
    return std::nullopt;
}

std::optional<std::string> BundleInformation::string(std::string_view key) const {
    const JSONValue* found = values_.find(key);
    return found ? found->stringValue() : std::nullopt;
}

ScopedMainBundleInformation::ScopedMainBundleInformation(BundleInformation information) {
    MainInformation& shared = mainInformation();
    std::lock_guard lock(shared.mutex);
    // The override before this one is kept, so scopes can nest; they must end in reverse order to
    // restore the right one.
    previous_ = std::exchange(shared.override, std::move(information));
}

ScopedMainBundleInformation::~ScopedMainBundleInformation() {
    MainInformation& shared = mainInformation();
    std::lock_guard lock(shared.mutex);
    shared.override = std::move(previous_);
}

}  // namespace orvell::app
