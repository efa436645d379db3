// A file manager on a private D-Bus bus, for the workspace tests: it owns the name
// "org.freedesktop.FileManager1" and serves ShowItems. It prints "ready" once the name is its
// own, then one line per call: "ShowItems", each URI and the startup id, separated by spaces.
//
//   OrvellFakeFileManager <bus address> [answers|refuses|silent]
//
// "answers" (the default) replies to each call, "refuses" replies with an error, "silent" never
// replies. It runs until it is killed.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string mode = "answers";

int showItems(sd_bus_message* call, void*, sd_bus_error* error) {
    char** uris = nullptr;
    if (sd_bus_message_read_strv(call, &uris) < 0) {
        return -EINVAL;
    }
    const char* startupId = nullptr;
    if (sd_bus_message_read(call, "s", &startupId) < 0) {
        return -EINVAL;
    }
    std::string line = "ShowItems";
    for (char** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
        line += " ";
        line += *uri;
        free(*uri);
    }
    free(uris);
    line += " ";
    line += startupId;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (mode == "silent") {
        return 1;  // handled, never answered
    }
    if (mode == "refuses") {
        return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "No window");
    }
    return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ShowItems",
                  "as"
                  "s",
                  "", showItems, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: OrvellFakeFileManager <bus address> [mode]\n");
        return 2;
    }
    if (argc > 2) {
        mode = argv[2];
    }
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/FileManager1",
                                 "org.freedesktop.FileManager1", kVTable, nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.FileManager1", 0) < 0) {
        std::fprintf(stderr, "OrvellFakeFileManager: the bus refused\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) {
            return 1;
        }
        if (processed == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) {
            return 1;
        }
    }
}
