// Feeds arbitrary bytes to the property-list reader. Refusing input with PropertyListError is the expected
// outcome for garbage; any other exception, a crash, or an accepted value that breaks the invariants below is a
// finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Platform/Encoding/PropertyList.hpp"

namespace {

using namespace tovek;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Whatever the reader accepts, the binary writer writes, and reading that back gives an equal value. The XML
// writer may refuse (control characters, dates beyond year 9999), but what it writes reads back to a value it
// writes the same way again (XML keeps whole seconds of a date, so one step may round).
void checkAccepted(const plist::Value& value) {
    Bytes binary = plist::write(value, plist::Format::binary);
    if (!plist::equal(plist::read(binary, binary.size()), value)) {
        finding("binary round trip changed the value");
    }
    Bytes xml;
    try {
        xml = plist::write(value, plist::Format::xml);
    } catch (const plist::PropertyListError& error) {
        if (error.code() != "PLIST_WRITE") finding("XML writer failed with a reader's code");
        return;
    }
    if (plist::write(plist::read(xml, xml.size()), plist::Format::xml) != xml) {
        finding("XML round trip is not stable");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    plist::Value value;
    try {
        value = plist::read(ByteView(data, size), 65'536);
    } catch (const plist::PropertyListError&) {
        return 0;
    }
    checkAccepted(value);
    return 0;
}
