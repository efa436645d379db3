#pragma once

// BundleInformation: the application's information file, the keys and values that describe the
// build (identifier, names, versions, the updates switch). The build writes it as a JSON object
// beside the programs ("OrvellMac.Info.json"); the model reads values by key, and a key that is
// missing or of another kind reads as none, as it would from a bundle's information dictionary.
//
// `main()` is the running application's own information, read once on first use from beside
// /proc/self/exe. A file that is missing or does not read gives an information without keys.
// Tests put their own in place with ScopedMainBundleInformation.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kit/protocol/json/JSONValue.hpp"

namespace orvell::app {

class BundleInformation {
public:
    static constexpr std::string_view kFileName = "OrvellMac.Info.json";

    BundleInformation() = default;
    explicit BundleInformation(JSONObject values) : values_(std::move(values)) {}

    // The file's object; without keys when the file is missing or is no JSON object.
    static BundleInformation load(const std::filesystem::path& file);
    // The information file beside the running program (empty when the program cannot be found).
    static std::filesystem::path standardLocation();
    // The running application's information (see above). Safe from any thread.
    static BundleInformation main();

    std::optional<JSONValue> value(std::string_view key) const;
    // The key's value when it is a text; none otherwise.
    std::optional<std::string> string(std::string_view key) const;

    std::optional<std::string> bundleIdentifier() const { return string("CFBundleIdentifier"); }
    std::optional<std::string> shortVersion() const { return string("CFBundleShortVersionString"); }
    std::optional<std::string> buildVersion() const { return string("CFBundleVersion"); }

    const JSONObject& values() const { return values_; }

    bool operator==(const BundleInformation&) const = default;

private:
    JSONObject values_;
};

// Makes `information` what BundleInformation::main() answers for the scope (tests).
class ScopedMainBundleInformation {
public:
    explicit ScopedMainBundleInformation(BundleInformation information);
    ~ScopedMainBundleInformation();
    ScopedMainBundleInformation(const ScopedMainBundleInformation&) = delete;
    ScopedMainBundleInformation& operator=(const ScopedMainBundleInformation&) = delete;

private:
    std::optional<BundleInformation> previous_;
};

}  // namespace orvell::app
