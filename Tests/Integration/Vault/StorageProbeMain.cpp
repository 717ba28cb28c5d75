// A small program the storage tests run inside the mount sandbox as a test user: it reaches the user's own storage
// folder, vault and settings exactly as the application does and prints what it got.
//
//     tovek_storage_probe storage                 the storage folder, or "none"
//     tovek_storage_probe read NAME               the record's text, "absent", or the error
//     tovek_storage_probe write NAME TEXT | delete NAME | reset
//     tovek_storage_probe defaults KEY TEXT       sets a string setting in the process's settings store, prints its
//     file

#include <cstdio>
#include <exception>
#include <string>

#include "GuardDomain/Build/MacStorage.hpp"
#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/Plan/FileDefaults.hpp"
#include "GuardDomain/Vault/SecureStore.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    std::string out;
    try {
        if (command == "storage" && argc == 2) {
            auto folder = MacStorage::directory();
            out = folder ? folder->string() : "none";
        } else if (command == "read" && argc == 3) {
            auto bytes = SecureStore::read(argv[2]);
            out = bytes ? toString(*bytes) : "absent";
        } else if (command == "write" && argc == 4) {
            SecureStore::write(toBytes(argv[3]), argv[2]);
            out = "ok";
        } else if (command == "delete" && argc == 3) {
            SecureStore::write(std::nullopt, argv[2]);
            out = "ok";
        } else if (command == "reset" && argc == 2) {
            SecureStore::reset();
            out = "ok";
        } else if (command == "defaults" && argc == 4) {
            auto& defaults = FileDefaults::standard();
            defaults.set(argv[2], std::string(argv[3]));
            out = defaults.file() ? defaults.file()->string() : "memory";
        } else if (command == "client" && argc == 2) {
            rt::Runtime runtime;
            auto api = ControlAPI::make(runtime.executor());
            out = rt::blockOn(runtime, api->hasSession()) ? "session" : "none";
        } else if (command == "geo" && argc == 3) {
            rt::Runtime runtime;
            MemoryDefaults defaults;
            ControlAPIConfiguration configuration;
            configuration.vaultDirectory = argv[2];
            configuration.defaults = &defaults;
            auto api =
                ControlAPI::make(runtime.executor(), std::move(configuration),
                                 EntranceTrust(std::nullopt, std::string(EntranceTrust::keyID)), std::nullopt, {}, {});
            out = rt::blockOn(runtime, api->prepareGeo(false, {})).receipt.id;
        } else {
            std::fprintf(stderr, "usage: tovek_storage_probe storage|read|write|delete|reset|defaults ...\n");
            return 2;
        }
    } catch (...) {
        out = "error " + testsupport::codeOf(std::current_exception());
    }
    std::printf("%s\n", out.c_str());
    return 0;
}
