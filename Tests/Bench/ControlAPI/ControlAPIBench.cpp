// control_api_bench: the costs of the control-API client that users wait for.
//
// Vault read: the store calls the vault from its main thread, so one read of a 4 KiB record (both locks, the
// folder and file checks, the key read and the AES-GCM open) must stay far below a frame. Printed as the mean over
// 1,000 reads beside the same run's plain bounded read of the same file (files::readRegularFile), so the figure is
// read against this machine's file system.

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "Platform/Files/FileAccess.hpp"
#include "Support/TemporaryDirectory.hpp"

using namespace tovek;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int reads = 1000;

template <class Work>
double meanMilliseconds(Work&& work) {
    auto start = Clock::now();
    for (int i = 0; i < reads; ++i) work();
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
    std::printf("vault read of a 4 KiB record: %.4f ms mean over %d reads; plain bounded read of its file: %.4f ms "
                "(ratio %.1f)\n",
                vaultMs, reads, plainMs, vaultMs / plainMs);
    if (seen == 0) std::printf("nothing read\n");
}

}  // namespace

int main() {
    vaultRead();
    return 0;
}
