// libFuzzer target for the tool answers the self-check's lookup and route checks read: "getent ahosts" and
// "dscacheutil -q host" lookups, "ip -j route get" and "route -n get" routes. Whatever the tool printed, the
// readers never throw; every address they pick is a non-empty piece of the output without blanks or line
// breaks; only a text that parses as an address is public; an interface is never empty.
//
// Input: one byte choosing the tools (Linux when even, macOS otherwise), then the tool's output.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "MacSupport/Diagnostics/DiagnosticNetwork.hpp"
#include "Packets/FuzzCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovek;
    if (size == 0) {
        return 0;
    }
    const auto tools = (data[0] & 1) ? DiagnosticNetwork::Tools::darwin : DiagnosticNetwork::Tools::linuxHost;
    const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);

    for (const auto& address : DiagnosticNetwork::lookupAddresses(output, tools)) {
        FUZZ_CHECK(!address.empty());
        FUZZ_CHECK(address.find_first_of(" \t\n\r\v\f") == std::string::npos);
        FUZZ_CHECK(output.find(address) != std::string_view::npos);
        if (DiagnosticNetwork::isPublicAddress(address)) {
            std::uint8_t bytes[16];
            FUZZ_CHECK(::inet_pton(AF_INET, address.c_str(), bytes) == 1 ||
                       ::inet_pton(AF_INET6, address.c_str(), bytes) == 1);
        }
    }
    if (auto interface = DiagnosticNetwork::routeInterface(output, tools)) {
        FUZZ_CHECK(!interface->empty());
    }
    return 0;
}
