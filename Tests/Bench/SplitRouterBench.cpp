// What the router's address index costs when the answers are chosen by an adversary, against the same work on
// random addresses in the same run. 128 AAAA answers of 512 records fill the table (65,536 bindings); then
// lookups of held and of absent addresses. "crafted" are addresses that all share one bucket under a fixed,
// public hash (Tests/GuardDomain/Routing/RouterTestSupport.hpp): with a keyed index both rows should read alike.
//
// Each figure is the best of --rounds runs (a busy machine only ever adds time).
//
//   split_router_bench [--lookups N] [--rounds N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "../GuardDomain/Routing/RouterTestSupport.hpp"
#include "GuardDomain/Routing/SplitRouter.hpp"

using namespace tovek;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

ChinaRules benchRules() {
    GeoBundle bundle;
    bundle.domains = {{GeoBundle::suffix, "cn.test"}};
    Bytes domestic6(16, 0);
    domestic6[0] = 0x24, domestic6[1] = 0x08;
    bundle.prefixes = {{{10, 0, 0, 0}, 8}, {domestic6, 16}};
    return ChinaRules(bundle);
}

struct Figures {
    double learnSeconds = 0;
    double slowestAnswerSeconds = 0;
    double heldLookupMicros = 0;
    double absentLookupMicros = 0;
    double absentProbeSteps = 0;  // index entries per lookup of an absent address
};

// address(i) for i below 65,536 is learnt; from 65,536 on it is absent.
Figures measure(const std::function<Bytes(std::uint64_t)>& address, std::size_t lookups) {
    constexpr double now = 1'700'000'000.0;
    const SplitDNS::Question q{7, "many.test", 28, 1};
    const std::vector<Bytes> responses = routertest::tableFillingAnswers(q, [&](std::size_t i, std::size_t j) {
        return SplitDNS::Address{address(i * SplitDNS::maximumAnswers + j), 3600};
    });
    std::vector<Bytes> held, absent;
    for (std::size_t k = 0; k < lookups; ++k) {
        held.push_back(address(k * 7919 % SplitRouter::maxBindings));
        absent.push_back(address(SplitRouter::maxBindings + k));
    }

    Figures figures;
    SplitRouter router(benchRules());
    const auto learning = Clock::now();
    for (const Bytes& response : responses) {
        const auto one = Clock::now();
        router.learn(q, response, now);
        figures.slowestAnswerSeconds = std::max(figures.slowestAnswerSeconds, secondsSince(one));
    }
    figures.learnSeconds = secondsSince(learning);
    if (router.bindingCount() != SplitRouter::maxBindings) {
        std::fprintf(stderr, "the table holds %zu bindings, not %zu\n", router.bindingCount(),
                     SplitRouter::maxBindings);
        std::exit(1);
    }

    std::size_t proxied = 0;
    auto lookupMicros = [&](const std::vector<Bytes>& addresses) {
        const auto start = Clock::now();
        for (const Bytes& a : addresses)
            proxied += router.path(a, now + 1) == SplitRouter::Path::proxy;
        return secondsSince(start) * 1e6 / static_cast<double>(addresses.size());
    };
    figures.heldLookupMicros = lookupMicros(held);
    figures.absentLookupMicros = lookupMicros(absent);
    std::size_t steps = 0;
    for (const Bytes& a : absent)
        steps += router.probeSteps(a);
    figures.absentProbeSteps = static_cast<double>(steps) / static_cast<double>(absent.size());
    if (proxied != 2 * lookups) {
        std::fprintf(stderr, "unexpected paths\n");
        std::exit(1);
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t lookups = 4096;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--lookups") == 0) lookups = std::strtoul(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }

    // Address i of a fixed random sequence (splitmix64 as a counter-mode generator).
    auto randomAddress = [](std::uint64_t i) {
        Bytes a(16);
        for (std::uint64_t half = 0; half < 2; ++half) {
            std::uint64_t word = 0x9e3779b97f4a7c15ULL * (2 * i + half + 1);
            word = (word ^ (word >> 30)) * 0xbf58476d1ce4e5b9ULL;
            word = (word ^ (word >> 27)) * 0x94d049bb133111ebULL;
            word ^= word >> 31;
            std::memcpy(a.data() + 8 * half, &word, 8);
        }
        a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8;
        return a;
    };
    auto best = [&](const std::function<Bytes(std::uint64_t)>& address) {
        Figures f = measure(address, lookups);
        for (int round = 1; round < rounds; ++round) {
            const Figures again = measure(address, lookups);
            f.learnSeconds = std::min(f.learnSeconds, again.learnSeconds);
            f.slowestAnswerSeconds = std::min(f.slowestAnswerSeconds, again.slowestAnswerSeconds);
            f.heldLookupMicros = std::min(f.heldLookupMicros, again.heldLookupMicros);
            f.absentLookupMicros = std::min(f.absentLookupMicros, again.absentLookupMicros);
            f.absentProbeSteps = std::min(f.absentProbeSteps, again.absentProbeSteps);
        }
        return f;
    };
    const Figures plain = best(randomAddress);
    const Figures crafted = best(routertest::CollidingAddresses::at);

    std::printf("%-9s %12s %16s %14s %16s %13s\n", "addresses", "learn 64Ki s", "slowest answer s", "held lookup us",
                "absent lookup us", "absent steps");
    for (const auto& [name, f] : {std::pair{"random", plain}, std::pair{"crafted", crafted}}) {
        std::printf("%-9s %12.4f %16.5f %14.3f %16.3f %13.2f\n", name, f.learnSeconds, f.slowestAnswerSeconds,
                    f.heldLookupMicros, f.absentLookupMicros, f.absentProbeSteps);
    }
    return 0;
}
