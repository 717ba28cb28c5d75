// Lookups per second of ChinaRules with list sizes like the real ones: 100,000 domain rules (suffixes, full
// names, a few keywords and regular expressions) and 10,000 address prefixes.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"

namespace tovek {
namespace {

struct Fixture {
    Fixture() {
        std::mt19937 random(7);
        GeoBundle bundle;
        for (int i = 0; i < 100'000; ++i) {
            std::string name = "site" + std::to_string(i) + ".example" + std::to_string(i % 97) + ".cn";
            bundle.domains.push_back({i % 4 == 0 ? GeoBundle::full : GeoBundle::suffix, name});
            if (i % 10 == 0) listed.push_back("www." + name);
        }
        for (int i = 0; i < 40; ++i)
            bundle.domains.push_back({GeoBundle::keyword, "kw" + std::to_string(i) + "x"});
        for (int i = 0; i < 10; ++i) {
            bundle.domains.push_back({GeoBundle::regex, "^img" + std::to_string(i) + "[0-9]+\\.cdn\\.example$"});
        }
        for (int i = 0; i < 8'000; ++i) {
            int length = 12 + static_cast<int>(random() % 13);
            std::uint32_t a = static_cast<std::uint32_t>(random());
            bundle.prefixes.push_back(
                {Bytes{std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), 0}, length});
        }
        for (int i = 0; i < 2'000; ++i) {
            Bytes address(16, 0);
            address[0] = 0x24;
            for (int k = 1; k < 6; ++k)
                address[k] = static_cast<std::uint8_t>(random());
            bundle.prefixes.push_back({address, 32 + static_cast<int>(random() % 17)});
        }
        for (int i = 0; i < 4'096; ++i) {
            unlisted.push_back("host" + std::to_string(i) + ".a.b.unlisted" + std::to_string(i % 13) + ".com");
            std::uint32_t a = static_cast<std::uint32_t>(random());
            v4.push_back(Bytes{std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)});
            Bytes six(16, 0);
            six[0] = 0x24;
            for (int k = 1; k < 16; ++k)
                six[k] = static_cast<std::uint8_t>(random());
            v6.push_back(six);
        }
        rules.emplace(bundle);
    }

    std::optional<ChinaRules> rules;
    std::vector<std::string> listed;
    std::vector<std::string> unlisted;
    std::vector<Bytes> v4;
    std::vector<Bytes> v6;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <class Items, class Lookup>
void run(benchmark::State& state, const Items& items, Lookup lookup) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup(items[i++ % items.size()]));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void domainListed(benchmark::State& state) {
    run(state, fixture().listed, [](const std::string& n) { return fixture().rules->contains(std::string_view(n)); });
}
void domainUnlisted(benchmark::State& state) {
    run(state, fixture().unlisted, [](const std::string& n) { return fixture().rules->contains(std::string_view(n)); });
}
void addressV4(benchmark::State& state) {
    run(state, fixture().v4, [](const Bytes& a) { return fixture().rules->contains(ByteView(a)); });
}
void addressV6(benchmark::State& state) {
    run(state, fixture().v6, [](const Bytes& a) { return fixture().rules->contains(ByteView(a)); });
}
void build(benchmark::State& state) {
    GeoBundle bundle;
    for (int i = 0; i < 100'000; ++i)
        bundle.domains.push_back({GeoBundle::suffix, "s" + std::to_string(i) + ".cn"});
    for (auto _ : state) {
        ChinaRules rules(bundle);
        benchmark::DoNotOptimize(&rules);
    }
}

BENCHMARK(domainListed);
BENCHMARK(domainUnlisted);
BENCHMARK(addressV4);
BENCHMARK(addressV6);
BENCHMARK(build)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovek

BENCHMARK_MAIN();
