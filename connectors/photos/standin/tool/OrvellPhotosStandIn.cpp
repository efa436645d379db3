// OrvellPhotosStandIn: makes and fills the stand-in photo library that the Photos agent reads.
//
//   OrvellPhotosStandIn [--library FOLDER] create
//   OrvellPhotosStandIn [--library FOLDER] import FILE...
//   OrvellPhotosStandIn [--library FOLDER] generate N
//
// The library folder defaults to "$XDG_DATA_HOME/Orvell Stand-ins/Photos Library".

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "connectors/photos/standin/StandInPhotoLibrary.hpp"
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: OrvellPhotosStandIn [--library FOLDER] create | import FILE... | "
                 "generate N\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::filesystem::path folder = orvell::photos::StandInPhotoLibrary::defaultFolder();
    if (arguments.size() >= 2 && arguments[0] == "--library") {
        folder = arguments[1];
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (arguments.empty()) {
        return usage();
    }
    try {
        orvell::photos::StandInPhotoLibraryBuilder builder(folder);
        const std::string& command = arguments[0];
        if (command == "create" && arguments.size() == 1) {
            std::printf("%s\n", folder.c_str());
            return 0;
        }
        if (command == "import" && arguments.size() >= 2) {
            for (std::size_t i = 1; i < arguments.size(); ++i) {
                std::printf("%s\n", builder.importFile(arguments[i]).c_str());
            }
            return 0;
        }
        if (command == "generate" && arguments.size() == 2) {
            const long long count = std::stoll(arguments[1]);
            if (count < 0) {
                return usage();
            }
            builder.generate(count);
            std::printf("%lld\n", count);
            return 0;
        }
        return usage();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "OrvellPhotosStandIn: %s\n", error.what());
        return 1;
    }
}
