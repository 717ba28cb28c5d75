// The property-list codec against Python's plistlib as a live peer: it reads what we write in both forms and
// writes back what it read, in both forms, which we read and compare with the original. (Carriage returns stay out:
// plistlib's XML writer turns them into line feeds.)

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"
#include "Platform/Encoding/PropertyList.hpp"

using namespace tovek;
using plist::Value;

namespace {

constexpr const char* peer = R"(
import plistlib, sys
for source in sys.argv[1:]:
    with open(source, "rb") as f:
        value = plistlib.load(f)
    for suffix, form in ((".peer.xml", plistlib.FMT_XML), (".peer.bplist", plistlib.FMT_BINARY)):
        with open(source + suffix, "wb") as f:
            plistlib.dump(value, f, fmt=form, sort_keys=False)
)";

void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return toBytes(text.str());
}

}  // namespace

TEST(PropertyListPeer, PlistlibReadsAndWritesBothForms) {
    std::string python;
    try {
        python = netns::findExecutable("python3");
    } catch (const netns::HarnessError& error) {
        TOVEK_INTEGRATION_SKIP(error.what());
    }
    Value::Array many;
    for (int i = 0; i < 300; ++i)
        many.push_back(Value::integer(i * 1000));
    const Value value = Value::Dictionary{
        {"integers", Value::Array{Value::integer(0), Value::integer(255), Value::integer(65'536), Value::integer(-1),
                                  Value::integer(std::numeric_limits<std::int64_t>::min()),
                                  Value::integer(std::numeric_limits<std::int64_t>::max())}},
        {"reals", Value::Array{Value::real(0.1), Value::real(-0.0), Value::real(1e300), Value::real(5e-324),
                               Value::real(std::numeric_limits<double>::infinity()), Value::real(std::nan(""))}},
        {"strings", Value::Array{Value::string(""), Value::string("托维 \U0001F600 <&> ]]>"),
                                 Value::string("line\nbreak\ttab"), Value::string(std::string(300, 'x'))}},
        {"many", many},
        {"data", Value::data(Bytes(70'000, 0xA5))},
        {"dates", Value::Array{Value::date(Date(0)), Value::date(Date::fromUnixSeconds(1'798'349'415)),
                               Value::date(Date(-1'000'000))}},
        {"flags", Value::Array{Value::boolean(true), Value::boolean(false)}},
        {"nested", Value::Dictionary{{"", Value::Dictionary{}}, {"empty", Value::Array{}}}},
    };
    auto folder = std::filesystem::temp_directory_path() / ("tovek-plist-peer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string ours = (folder / "ours").string();
    writeBytes(ours + ".xml", plist::write(value, plist::Format::xml));
    writeBytes(ours + ".bplist", plist::write(value, plist::Format::binary));

    auto result = netns::runCommand({python, "-c", peer, ours + ".xml", ours + ".bplist"});
    ASSERT_TRUE(result.ok()) << result.describe();
    for (const auto* source : {".xml", ".bplist"}) {
        for (const auto* back : {".peer.xml", ".peer.bplist"}) {
            auto bytes = readBytes(ours + source + back);
            EXPECT_TRUE(plist::equal(plist::read(bytes, bytes.size()), value)) << source << " through plistlib" << back;
        }
    }
    std::filesystem::remove_all(folder);
}
