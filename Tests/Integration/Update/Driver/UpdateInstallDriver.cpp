// The root core's side of an update, for the sandbox tests: prepare, and with a process to wait for, the swap
// after its exit. One line per step on standard output: "PREPARED", then "APPLIED"; "FAILED <code>" ends it.
//
//     update-install-driver <request.json> <uid> <release key, hex> [<pid> <birth> | --hold <file>]
//
// "--hold" keeps the prepared update (and its lock) until <file> exists.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "MacSupport/IPC/CoreRecords.hpp"
#include "MacSupport/Update/MacUpdateInstaller.hpp"
#include "MacSupport/Update/UpdateZip.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"

using namespace tovek;

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        std::cerr << "usage: update-install-driver <request.json> <uid> <key> [<pid> <birth> | --hold <file>]\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    rt::Runtime runtime({.ioThreads = 1, .blockingThreads = 2});
    try {
        const auto request = json::decode<MacInstallRequest>(text);
        MacUpdateInstaller::Options options;
        options.releaseKey = fromHex(argv[3]);
        auto prepared = MacUpdateInstaller::prepare(request, static_cast<std::uint32_t>(std::stoul(argv[2])), options);
        std::cout << "PREPARED" << std::endl;
        if (argc == 6 && std::string(argv[4]) == "--hold") {
            while (::access(argv[5], F_OK) != 0) {
                ::usleep(20'000);
            }
        } else if (argc == 6) {
            rt::blockOn(runtime, prepared->applyAfterExit(std::stoi(argv[4]), std::stoull(argv[5])));
            std::cout << "APPLIED" << std::endl;
        }
    } catch (...) {
        std::cout << "FAILED " << fixtures::macErrorCode(std::current_exception()) << std::endl;
        return 1;
    }
    return 0;
}
