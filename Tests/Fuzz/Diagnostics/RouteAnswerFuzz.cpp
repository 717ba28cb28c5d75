// libFuzzer target for the answers of "ip -j route" that the coexistence sample reads: whatever the tool printed,
// the reading never throws, asks the classifier at most once and only for a named interface, and gives what the
// classifier said whenever it asked.
//
// Input: one byte for the exit code (0 when even, 2 otherwise), then the tool's output.

#include <cstddef>
#include <cstdint>
#include <string>

#include "MacSupport/Diagnostics/NetworkCoexistence.hpp"
#include "Packets/FuzzCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovek;
    using Route = NetworkCoexistence::RouteChoice;
    if (size == 0) {
        return 0;
    }
    CommandResult result{.code = (data[0] & 1) ? 2 : 0,
                         .output = std::string(reinterpret_cast<const char*>(data) + 1, size - 1)};
    int asked = 0;
    auto classify = [&](const std::string& interface) {
        ++asked;
        FUZZ_CHECK(!interface.empty());
        return Route::tunnel(interface);
    };
    Route choice = NetworkCoexistence::routeChoice(result, classify);
    FUZZ_CHECK(asked <= 1);
    FUZZ_CHECK((choice.kind == Route::Kind::tunnel) == (asked == 1));
    FUZZ_CHECK(result.code == 0 || asked == 0);
    return 0;
}
