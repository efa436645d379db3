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
#include "platform/process/CommandLine.hpp"

namespace {

const orvell::ProgramUsage kUsage{
    "OrvellPhotosStandIn",
    {"[--library FOLDER] create", "[--library FOLDER] import FILE...",
     "[--library FOLDER] generate N"},
    "Makes and fills the photo library that the Photos agent reads on this computer, by\n"
    "default $XDG_DATA_HOME/Orvell Stand-ins/Photos Library: \"create\" makes it empty,\n"
    "\"import\" adds picture and video files as they are, \"generate\" adds N generated pictures\n"
    "(dated one an hour from 2024-01-01, with albums, favourites and places among them).\n"};

// Checks the shape of the whole command before constructing the builder that all three commands
// share. Returns 0 on success, or whatever refuseCommandLine gives for a command it does not
// accept.
int run(const orvell::CommandLine& line) {
    const std::vector<std::string>& arguments = line.arguments;
    const std::filesystem::path folder =
        line.value("--library").value_or(orvell::photos::StandInPhotoLibrary::defaultFolder());
    // With no arguments the command is empty text, which matches none of the three names, so
    // arguments[0] is not read.
    const std::string command = arguments.empty() ? "" : arguments[0];
    // The sizes include the command word itself: "create" is 1, "generate 5" is 2, and "import"
    // needs 2 or more, so "create extra" is refused.
    const bool known = (command == "create" && arguments.size() == 1) ||
                       (command == "import" && arguments.size() >= 2) ||
                       (command == "generate" && arguments.size() == 2);
    if (!known) {
        return orvell::refuseCommandLine(kUsage);  // before the library is made
    }
    orvell::photos::StandInPhotoLibraryBuilder builder(folder);
    if (command == "create") {
        // Constructing the builder is all that create needs, so only the folder is left to print.
        std::printf("%s\n", folder.c_str());
        return 0;
    }
    if (command == "import") {
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            // The returned temporary lives until printf finishes, so its c_str() stays valid. An
            // exception on the third file leaves the first two lines printed.
            std::printf("%s\n", builder.importFile(arguments[i]).c_str());
        }
        return 0;
    }
    // stoll throws on text that does not begin with a number or does not fit, which leaves run
    // before anything is generated.
    const long long count = std::stoll(arguments[1]);
    if (count < 0) {
        return orvell::refuseCommandLine(kUsage);
    }
    builder.generate(count);
    std::printf("%lld\n", count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return orvell::runTool(kUsage, argc, argv, {{"--library", true}}, true, run);
}
