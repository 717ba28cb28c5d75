// tovek_gateway_probe_client HOST: probes one gateway with the client's transports and prints the failure kind
// ("dns", "tls", …) or "verified". A program, so that a test can run it whole inside a namespace: libcurl's
// resolver threads and the worker pool must be in the namespace too, which entering it from one thread would not do.

#include <cstdio>
#include <string>

#include "ControlFetch.hpp"
#include "GuardDomain/ControlAPI/EntranceFailure.hpp"
#include "GuardDomain/ControlAPI/EntranceProbe.hpp"
#include "Platform/Runtime/Runtime.hpp"

int main(int argc, char** argv) {
    using namespace tovek;
    if (argc != 2) {
        std::fprintf(stderr, "usage: tovek_gateway_probe_client HOST\n");
        return 2;
    }
    rt::Runtime runtime;
    auto clock = std::make_shared<SignedControlClock>(runtime.sharedTimeSource());
    controltest::ControlFetch fetch(http::SessionConfiguration{}, clock);
    EntranceProbe probe(EntranceTrust(std::nullopt, std::string(EntranceTrust::keyID)), clock, fetch.function());
    try {
        rt::blockOn(runtime, probe.probe(argv[1], 0, 0));
        std::printf("verified\n");
    } catch (...) {
        std::string kind = EntranceFailure::classify(std::current_exception()).what();
        std::printf("%s\n", kind.substr(kind.find(": ") + 2).c_str());
    }
    return 0;
}
