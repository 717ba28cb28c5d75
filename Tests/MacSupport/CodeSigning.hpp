#pragma once

// Signing in tests as a packager signs: the real signing program with the key pair the test build generated
// (TOVEK_CODESIGN and TOVEK_TEST_SIGNING_KEY are set by the build), over copies of real executables.

#include <poll.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Bytes.hpp"
#include "Platform/Process/ChildProcess.hpp"

namespace tovek::fixtures {

inline constexpr const char* testTeam = "ABCDE12345";
inline constexpr const char* appIdentifier = "com.tovekvpn.native.mac";

// Runs a program to its end and gives its exit status.
inline int runToEnd(platform::ChildProcess::Options options) {
    platform::ChildProcess child(std::move(options));
    child.start();
    pollfd ready{child.pidfd(), POLLIN, 0};
    ::poll(&ready, 1, 30'000);
    return child.reap().value_or(-1);
}

// Signs `input` into `output` with the test build's key; the signing program's exit status.
inline int sign(const std::filesystem::path& input, const std::filesystem::path& output,
                const std::string& team = testTeam, const std::string& identifier = appIdentifier,
                const std::string& key = TOVEK_TEST_SIGNING_KEY) {
    return runToEnd(
        {.executable = TOVEK_CODESIGN,
         .arguments = {"--key", key, "--team", team, "--identifier", identifier, input.string(), output.string()}});
}

inline Bytes readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::filesystem::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tovek::fixtures
