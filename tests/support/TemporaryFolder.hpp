#pragma once

// Test helpers for code that touches files and the environment: a fresh folder removed with its
// contents afterwards, and environment variables set for a scope. Tests never write to the real
// home: point the XDG variables at a TemporaryFolder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvell::testing {

class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }

private:
    std::filesystem::path path_;
};

// Sets (or, with none, unsets) an environment variable until the end of the scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// The whole content of a file, or none when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);
// The permission bits of a file or folder.
unsigned permissionsOf(const std::filesystem::path& path);
// Makes `path` (and its missing parents) a folder of mode 0700, as a runtime folder must be, and
// answers it.
std::filesystem::path privateFolder(const std::filesystem::path& path);

// Makes a FIFO at `path` and runs `use` on a thread of its own. False when `use` has not finished
// within the guard: a reader stuck on the FIFO is then woken (the FIFO opened for writing and
// closed) so that the test fails instead of hanging.
bool finishesDespiteFifo(const std::filesystem::path& path, const std::function<void()>& use,
                         std::chrono::milliseconds guard = std::chrono::seconds(20));

}  // namespace orvell::testing
