// The installation's preparation of the largest archive a release may name: 1 GiB holding 512 MiB (incompressible,
// stored, after a lead of zeros no entry names), prepared as root in the mount sandbox by the driver that plays the
// root core (copy and hash, inspection, extraction, the bundle check). Printed beside the application's 180 s wait
// for the install reply and beside the same work done by tools on the same archive in the same run: cp,
// sha256sum and bsdtar -xf. Needs root; about 3.5 GiB of tmpfs while it runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Harness/Sandbox.hpp"
#include "MacSupport/Update/MacUpdateInstaller.hpp"
#include "Update/UpdateSandbox.hpp"

using namespace tovek;
using namespace tovek::updatesandbox;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t payload = 512u * 1024 * 1024 - (1u << 20);  // the rest of the 512 MiB is the bundle itself
constexpr std::size_t archiveSize = 1024u * 1024 * 1024;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main() {
    if (auto reason = netns::sandboxUnavailableReason()) {
        std::fprintf(stderr, "update_prepare_bench: %s\n", reason->c_str());
        return 1;
    }
    UpdateSandbox fixture;
    fixture.start();
    const fs::path tree = fixture.releaseTree({});
    {
        fs::create_directories(tree / "托维.app/Contents/Resources");
        std::ofstream out(tree / "托维.app/Contents/Resources/payload", std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::size_t written = 0; written < payload; written += block.size() * 8) {
            for (auto& word : block) {
                word = random();
            }
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(std::min(block.size() * 8, payload - written)));
        }
        if (!out.flush()) {
            std::fprintf(stderr, "update_prepare_bench: the payload could not be written\n");
            return 1;
        }
    }
    // The lead makes the whole file 1 GiB: the stored entries take the payload and a little more.
    const std::size_t lead = archiveSize - payload - (2u << 20);
    const auto staged = fixture.place(tree, 60, "0.2.0", lead);
    fs::remove_all(tree);
    const auto size = fs::file_size(fixture.host(staged.archive));

    const auto started = Clock::now();
    const std::string line = UpdateSandbox::finished(fixture.driver(staged.request));
    const double prepared = seconds(started);
    if (line != "PREPARED\n") {
        std::fprintf(stderr, "update_prepare_bench: the driver answered %s", line.c_str());
        return 1;
    }

    // The same steps by tools, as root in the same sandbox, on the same tmpfs.
    const std::string script =
        "set -e; cp '" + staged.archive +
        "' /opt/tovek/tools.zip; sha256sum /opt/tovek/tools.zip "
        ">/dev/null; mkdir /opt/tovek/tools; bsdtar -xf /opt/tovek/tools.zip -C /opt/tovek/tools; "
        "rm -rf /opt/tovek/tools /opt/tovek/tools.zip";
    const auto toolsStarted = Clock::now();
    const auto tools = fixture.sandbox->run({"/bin/sh", "-c", script}, {.timeout = std::chrono::minutes(10)});
    const double byTools = seconds(toolsStarted);
    if (!tools.ok()) {
        std::fprintf(stderr, "update_prepare_bench: the tools failed: %s\n", tools.describe().c_str());
        return 1;
    }
    std::printf("update_prepare_bench: archive %.0f MiB holding %.0f MiB\n", static_cast<double>(size) / (1 << 20),
                static_cast<double>(payload + (1u << 20)) / (1 << 20));
    std::printf(
        "  prepare (copy+hash, inspect, extract, bundle check)  %7.2f s   (limit of the install reply: 180 s, "
        "margin %.0f s; extraction and check limit %lld s)\n",
        prepared, 180 - prepared, static_cast<long long>(MacUpdateInstaller::unpackLimit.count()));
    std::printf("  cp + sha256sum + bsdtar -xf                          %7.2f s   ratio prepare/tools %.2f\n", byTools,
                prepared / byTools);
    return 0;
}
