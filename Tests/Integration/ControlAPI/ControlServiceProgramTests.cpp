// The fake control service as a program (the form other tests run in namespaces): it writes its CA and key, and
// a challenge through the client's transport verifies under that key; with the build's test key and a scripted
// account it serves the real client as the service would, switched through its control socket.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "ControlFetch.hpp"
#include "GuardDomain/ChinaRules/GeoStorage.hpp"
#include "GuardDomain/ChinaRules/RuleFileWriter.hpp"
#include "GuardDomain/ControlAPI/ContractHash.hpp"
#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/ControlAPI/EntranceProbe.hpp"
#include "GuardDomain/Plan/UserDefaults.hpp"
#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "Harness/Command.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/TemporaryDirectory.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

// Each test starts the service as a child process, waits for its ready line, and then points a
// client at the printed ports through connect-to entries. The child's state directory hands the CA
// certificate and the public key back to the test, so they are read only after that line. The
// second test also shares a scratch directory with the child: the account and rule files go in
// before the start, the request log and the control socket are used after it. Sessions, expiries
// and log entries add up there, so its steps depend on their order.
std::string readFile(const std::filesystem::path& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// The program started with `arguments` (after --listen and the ports), until its "ready" line; stopped at the end.
struct ServiceProgram {
    // Expectations in a constructor do not stop the test: if no ready line comes, both ports stay
    // 0, which is why each test asserts on httpsPort right after construction.
    explicit ServiceProgram(std::vector<std::string> arguments) {
        auto output = state.path() / "stdout";
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(out, 0);
        // Both ports are passed as 0 and the ones in use are read back from the ready line, so no
        // test depends on a fixed port being free.
        std::vector<std::string> argv{
            TOVEK_CONTROL_SERVICE_PATH, "--listen", "127.0.0.1", "--https-port", "0", "--http-port", "0", "--state",
            state.path().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The child writes through its own copy of the descriptor, so the parent can close this
        // one at once. Output goes to a file and not a pipe, so the child cannot block on a full
        // pipe and the poll can read from the start each time.
        pid = netns::startProcess({.argv = argv, .stdoutFd = out});
        ::close(out);
        std::string ready;
        // Waits up to about 5 s, 500 polls of 10 ms. It looks for the newline and not just for
        // text, since a read in the middle of a write could show "ready 43" and give a cut-off
        // port.
        for (int i = 0; i < 500 && ready.find('\n') == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ready = readFile(output);
        }
        EXPECT_TRUE(ready.starts_with("ready ")) << ready;
        std::sscanf(ready.c_str(), "ready %u %u", &httpsPort, &httpPort);
    }
    // The body runs before the members are destroyed, so the state directory still exists while
    // the process stops. A result other than 0 fails the test even if all its other checks passed.
    ~ServiceProgram() { EXPECT_EQ(netns::stopProcessGroup(pid, std::chrono::milliseconds(2000)), 0); }

    testsupport::TemporaryDirectory state{"tovek-control-service"};
    pid_t pid = -1;
    unsigned httpsPort = 0;
    unsigned httpPort = 0;
};

TEST(ControlServiceProgram, ServesSignedChallengesUnderTheKeyItWrites) {
    const std::string gateway = "0123456789abcdef0123.com";
    ServiceProgram program({"--key-id", std::string(EntranceTrust::keyID), gateway});
    ASSERT_NE(program.httpsPort, 0u);
    auto& state = program.state;
    auto httpsPort = program.httpsPort;

    rt::Runtime runtime;
    http::SessionConfiguration configuration;
    // The CA is the service's own, so without this anchor the handshake would fail before any
    // signature could be checked.
    configuration.extraTrustAnchors = readFile(state.path() / "ca.pem");
    // The entry has libcurl's form host:port:connect-host:connect-port. The connection goes to
    // loopback, while the URL and the certificate check keep the gateway's name.
    configuration.connectTo = {gateway + ":443:127.0.0.1:" + std::to_string(httpsPort)};
    auto clock = std::make_shared<SignedControlClock>(runtime.sharedTimeSource());
    controltest::ControlFetch fetch(configuration, clock);
    auto key = encoding::base64UrlDecode(readFile(state.path() / "public-key"));
    ASSERT_TRUE(key);
    // The trusted key is the one read from the state directory, as the service was started without
    // --signing-key. The probe and the fetch share one clock, so a time verified by the probe is
    // the time the fetch sees.
    EntranceProbe probe(EntranceTrust(*key, std::string(EntranceTrust::keyID)), clock, fetch.function());
    // `true` selects the bootstrap session, which judges certificates at the wall clock; no signed
    // time exists yet for the main session to use.
    auto verified = rt::blockOn(runtime, probe.challenge(gateway, "https", true, 0, 0));
    EXPECT_EQ(verified.health.host, gateway);
    // The clock was made without an anchor and the challenge is the only step since, so a readable
    // time must come from it.
    EXPECT_NO_THROW(clock->now());
}

// The scripted account served to the real client under the build's own trust: the service signs with the
// generated test key, so the client's built-in key and key id verify it, and every name the client may ask for is
// reached through connect-to entries.
TEST(ControlServiceProgram, ServesTheScriptedAccountToTheClientOfTheBuiltInTrust) {
    if (std::string(TOVEK_TEST_CONTROL_KEY).empty()) GTEST_SKIP() << "a release build has no test control key";
    testsupport::TemporaryDirectory scratch("tovek-service-account");
    // Rule files naming one suffix and one range as China, with other countries' lists around them.
    std::vector<testing::SiteRule> others;
    for (int i = 0; i < 80; ++i)
        others.push_back({2, "site" + std::to_string(i) + ".example"});
    // CN stands after the filler here and before it in the address file, so finding the right list
    // cannot rest on its position.
    const Bytes geosite = testing::geositeFile({{"US", others}, {"CN", {{2, "cn.test"}}}});
    const Bytes geoip = testing::geoipFile({{"CN", {{testing::v4(192, 0, 2, 0), 24}}},
                                            {"US", std::vector<testing::Cidr>(120, {testing::v4(8, 8, 8, 0), 24})}});
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the service starts.
    std::ofstream(scratch.path() / "geosite.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(geosite.data()), static_cast<std::streamsize>(geosite.size()));
    std::ofstream(scratch.path() / "geoip.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(geoip.data()), static_cast<std::streamsize>(geoip.size()));
    // The email and password must match the logins below, and the single node is what the first
    // catalogue check counts.
    std::ofstream(scratch.path() / "account.json")
        << R"({"email":"user@rig.test","password":"pass-1","bootstrap":{"account":{"email":"user@rig.test"}},)"
        << R"("catalogue":{"nodes":["hy2://pw@a.example:443#A"]},"notifications":[],)"
        << R"("geosite":")" << (scratch.path() / "geosite.dat").string() << R"(","geoip":")"
        << (scratch.path() / "geoip.dat").string() << R"("})";

    std::vector<std::string> gateways = EntranceTrust::seeds();
    // Generated names depend on the date, so the days on both sides are included: a run that
    // crosses a day boundary still finds its hosts mapped.
    for (double day : {-86400.0, 0.0, 86400.0}) {
        for (auto& host : ContractHash::hosts(Date::now().adding(day), 0)) {
            // A name already in the list is skipped, so each host is passed to the service and
            // mapped once.
            if (std::find(gateways.begin(), gateways.end(), host) == gateways.end()) gateways.push_back(host);
        }
    }
    const std::string log = (scratch.path() / "requests.jsonl").string();
    const std::string control = (scratch.path() / "control").string();
    std::vector<std::string> arguments{"--key-id",      std::string(EntranceTrust::keyID),
                                       "--signing-key", TOVEK_TEST_CONTROL_KEY,
                                       "--account",     (scratch.path() / "account.json").string(),
                                       "--log",         log,
                                       "--control",     control};
    arguments.insert(arguments.end(), gateways.begin(), gateways.end());
    // Declared after `scratch`, so it is destroyed first: the process ends before the files it
    // uses are removed.
    ServiceProgram program(arguments);
    ASSERT_NE(program.httpsPort, 0u);

    rt::Runtime runtime;
    MemoryDefaults defaults;
    ControlAPIConfiguration configuration;
    configuration.session.extraTrustAnchors = readFile(program.state.path() / "ca.pem");
    for (const auto& host : gateways) {
        // Both ports are mapped for each host, as a default gateway may also be tried over plain
        // HTTP. A name left out would go to the real resolver.
        configuration.session.connectTo.push_back(host + ":443:127.0.0.1:" + std::to_string(program.httpsPort));
        configuration.session.connectTo.push_back(host + ":80:127.0.0.1:" + std::to_string(program.httpPort));
    }
    configuration.vaultDirectory = scratch.path() / "vault";
    configuration.storageDirectory = scratch.path() / "storage";
    std::filesystem::create_directories(*configuration.storageDirectory);
    // The configuration holds a pointer, so `defaults` is declared before `api` and outlives it.
    configuration.defaults = &defaults;
    int expiries = 0;
    auto api = ControlAPI::make(runtime.executor(), configuration,
                                EntranceTrust(std::nullopt, std::string(EntranceTrust::keyID)), std::nullopt, {},
                                [&]() -> rt::Awaitable<void> {
                                    ++expiries;
                                    co_return;
                                });
    // A second vault on the client's directory: it shows what the client has stored, not what it
    // holds in memory.
    AppCredentialVault vault(scratch.path() / "vault");
    // A missing entry reads as the empty string, which is how the signed-out state is checked
    // below.
    auto customer = [&]() -> std::string {
        auto bytes = vault.read("customer");
        return bytes ? toString(*bytes) : "";
    };
    // Runs the awaitable to its end and gives the thrown code, or "none" if nothing was thrown.
    auto code = [&](auto work) { return testsupport::thrownCode(runtime, std::move(work)); };

    // The refused login comes first and uses up no session number: the next one still gets
    // session-1.
    EXPECT_EQ(code(api->login("user@rig.test", "wrong")), "invalidCredentials");
    EXPECT_EQ(code(api->login("user@rig.test", "pass-1")), "none");
    EXPECT_EQ(customer(), "session-1");
    auto catalogue = rt::blockOn(runtime, api->catalogue());
    EXPECT_EQ(catalogue->second.size(), 1u);
    EXPECT_EQ(rt::blockOn(runtime, api->usage(3)).page, 3);
    auto prepared = rt::blockOn(runtime, api->prepareGeo(true, {}));
    // The receipt only names the bundle, so it is read back from storage by its id. Of the 81
    // suffixes in the site file only cn.test remains, and of the 121 ranges in the address file
    // only one.
    auto stored = GeoStorage::verifiedBundle(prepared.receipt.id, *configuration.storageDirectory);
    ASSERT_TRUE(stored);
    GeoBundle bundle = GeoBundle::decoded(*stored);
    EXPECT_EQ(bundle.domains, (std::vector<GeoBundle::Domain>{{GeoBundle::suffix, "cn.test"}}));
    EXPECT_EQ(bundle.prefixes.size(), 1u);

    // Rows switched while it runs, each with what the client makes of it.
    struct Row {
        const char* command;
        std::string answer;
    };
    // The failing commands follow the good one, so the count of 2 after the loop also shows that a
    // refused command leaves the catalogue as it was.
    for (const Row& row :
         std::vector<Row>{{"catalogue {\"nodes\":[\"hy2://pw@a.example:443#A\",\"hy2://pw@b.example:443#B\"]}", "ok"},
                          {"catalogue [1", "error: the catalogue is not a JSON object"},
                          {"no such row", "error: unknown command \"no such row\""}}) {
        EXPECT_EQ(netns::askControlSocket(control, row.command), row.answer) << row.command;
    }
    EXPECT_EQ(rt::blockOn(runtime, api->catalogue())->second.size(), 2u);
    EXPECT_EQ(netns::askControlSocket(control, "expire"), "ok");
    // One refused request has three effects, checked in turn: the thrown code, a single call of
    // the expiry callback, and the removal of the stored session.
    EXPECT_EQ(code(api->bootstrap()), "sessionExpired");
    EXPECT_EQ(expiries, 1);
    EXPECT_EQ(customer(), "");
    EXPECT_EQ(code(api->login("user@rig.test", "pass-1")), "none");
    // A new number shows a new sign-in and not the old session restored.
    EXPECT_EQ(customer(), "session-2");
    EXPECT_EQ(netns::askControlSocket(control, "sign-out refuse"), "ok");
    EXPECT_EQ(code(api->logout()), "HTTP_503");
    EXPECT_EQ(customer(), "");  // the client forgets the session whatever the service said

    // Every request logged with its client's address; the sign-ins carried no cookie, the bootstrap one.
    std::ifstream lines(log);
    int signIns = 0;
    int total = 0;
    for (std::string line; std::getline(lines, line); ++total) {
        auto entry = boost::json::parse(line).as_object();
        EXPECT_EQ(entry.at("client").as_string(), "127.0.0.1") << line;
        if (entry.at("target").as_string() == "/api/auth/account") {
            ++signIns;
            EXPECT_EQ(entry.at("cookie").as_string(), "") << line;
        }
        if (entry.at("target").as_string() == "/api/client/v1/bootstrap") {
            EXPECT_TRUE(entry.at("cookie").as_string().starts_with("tovek_customer_session=session-")) << line;
        }
    }
    // One login with the wrong password and two accepted ones.
    EXPECT_EQ(signIns, 3);
    // Only a lower bound, because discovery adds probes of its own to the requests made here.
    EXPECT_GT(total, 8);
}

}  // namespace
}  // namespace tovek
