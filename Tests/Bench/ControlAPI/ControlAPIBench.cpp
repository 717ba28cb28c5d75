// control_api_bench: the costs of the control-API client that users wait for.
//
// Bounded download: BoundedHTTP fetching a 64 MiB rule file (the rule download's limit) from the fake control
// service on loopback over TLS, in MB/s, beside the curl tool fetching the same URL with the same CA (and the same
// connect-to entry) in the same run. Each is the best of three runs.
//
// Vault read: the store calls the vault from its main thread, so one read of a 4 KiB record (both locks, the
// folder and file checks, the key read and the AES-GCM open) must stay far below a frame. Printed as the mean over
// 1,000 reads beside the same run's plain bounded read of the same file (files::readRegularFile), so the figure is
// read against this machine's file system.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ControlService.hpp"
#include "GuardDomain/ControlAPI/BoundedHTTP.hpp"
#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "Platform/Files/FileAccess.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/TemporaryDirectory.hpp"

using namespace tovek;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int reads = 1000;

template <class Work>
double meanMilliseconds(Work&& work) {
    auto start = Clock::now();
    for (int i = 0; i < reads; ++i)
        work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / reads;
}

void vaultRead() {
    testsupport::TemporaryDirectory scratch("tovek-vault-bench");
    AppCredentialVault vault(scratch.path() / "credentials-v1");
    Bytes record(4096, 0x42);
    vault.write(record, "account-snapshot");
    std::size_t seen = 0;
    // Warm the page cache and the key path once.
    seen += vault.read("account-snapshot")->size();
    double vaultMs = meanMilliseconds([&] { seen += vault.read("account-snapshot")->size(); });
    auto file = scratch.path() / "credentials-v1" / "account-snapshot.sealed";
    double plainMs = meanMilliseconds([&] { seen += files::readRegularFile(file, 1 << 20).size(); });
    std::printf(
        "vault read of a 4 KiB record: %.4f ms mean over %d reads; plain bounded read of its file: %.4f ms "
        "(ratio %.1f)\n",
        vaultMs, reads, plainMs, vaultMs / plainMs);
    if (seen == 0) std::printf("nothing read\n");
}

void boundedDownload() {
    constexpr std::size_t size = 64 << 20;
    const std::string gateway = "0123456789abcdef0123.com";
    controlservice::ControlService service({gateway}, {});
    http::SessionConfiguration configuration = service.configuration();
    std::string url = "https://" + gateway + controlservice::ControlService::rulesPath(size);
    rt::Runtime runtime;
    double ours = 0;
    for (int run = 0; run < 3; ++run) {
        BoundedHTTP transfer(size, nullptr, configuration);
        auto start = Clock::now();
        auto [body, response] = rt::blockOn(runtime, transfer.fetch(http::Request{.url = url}));
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (body.size() != size || response.status != 200) std::printf("bounded download went wrong\n");
        ours = std::max(ours, size / seconds / 1e6);
    }
    // The session alone, dropping the body: what collecting it in memory costs on top.
    class Discarding final : public http::ResponseSink {
    public:
        void head(const http::Response&) override {}
        void body(ByteView piece) override { received += piece.size(); }
        std::size_t received = 0;
    };
    double session = 0;
    for (int run = 0; run < 3; ++run) {
        http::Session plain(configuration);
        Discarding sink;
        auto start = Clock::now();
        rt::blockOn(runtime, plain.send(http::Request{.url = url}, sink));
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (sink.received != size) std::printf("session download went wrong\n");
        session = std::max(session, size / seconds / 1e6);
    }
    testsupport::TemporaryDirectory scratch("tovek-download-bench");
    auto ca = scratch.path() / "ca.pem";
    std::ofstream(ca) << service.caPem();
    std::string connectTo = configuration.connectTo.front();
    std::string command = "curl -sS -o /dev/null --cacert " + ca.string() + " --connect-to " + connectTo + " " + url;
    double theirs = 0;
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        if (std::system(command.c_str()) != 0) std::printf("curl failed: %s\n", command.c_str());
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        theirs = std::max(theirs, size / seconds / 1e6);
    }
    std::printf(
        "bounded download of 64 MiB over TLS on loopback: %.0f MB/s; curl, same URL and CA: %.0f MB/s "
        "(ratio %.2f); the HTTP session dropping the body: %.0f MB/s\n",
        ours, theirs, ours / theirs, session);
}

}  // namespace

int main() {
    boundedDownload();
    vaultRead();
    return 0;
}
