// libFuzzer target for the update archive's structural check over bytes.
//
// Invariants: the check either answers entries or refuses with MacError::invalid and a "ZIP_" code, nothing else;
// what it accepts has 3 to 4,096 entries, every name inside "托维.app" or "__MACOSX" without "." or ".." pieces,
// distinct names, the three required files and at most 512 MiB declared in all; the check keeps no state, so the
// same bytes again give the same answer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Update/UpdateZip.hpp"
#include "Packets/FuzzCheck.hpp"
#include "Platform/Encoding/ASCII.hpp"

namespace {

using namespace tovek;

bool insideBundle(std::string_view name) {
    if (name.ends_with('/')) name.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = name.find('/', start);
        const std::string_view piece = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (start == 0 && piece != "托维.app" && piece != "__MACOSX") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView archive(data, size);
    std::vector<UpdateZip::Entry> entries;
    try {
        entries = UpdateZip::inspect(archive);
    } catch (const MacError& error) {
        FUZZ_CHECK(error.kind() == MacError::Kind::invalid);
        FUZZ_CHECK(error.code().starts_with("ZIP_"));
        return 0;
    }
    FUZZ_CHECK(entries.size() >= 3 && entries.size() <= 4096);
    std::set<std::string> names;
    std::int64_t total = 0;
    for (const UpdateZip::Entry& entry : entries) {
        FUZZ_CHECK(insideBundle(entry.name));
        std::string key = asciiLowercased(entry.name);
        if (key.ends_with('/')) key.pop_back();
        FUZZ_CHECK(names.insert(key).second);
        FUZZ_CHECK(entry.bytes >= 0);
        total += entry.bytes;
    }
    FUZZ_CHECK(total <= 536'870'912);
    for (const char* product :
         {"托维.app/Contents/Info.plist", "托维.app/Contents/MacOS/TovekMac", "托维.app/Contents/Helpers/TovekCore"}) {
        FUZZ_CHECK(std::find_if(entries.begin(), entries.end(),
                                [&](const UpdateZip::Entry& e) { return e.name == product; }) != entries.end());
    }
    FUZZ_CHECK(UpdateZip::inspect(archive) == entries);
    return 0;
}
