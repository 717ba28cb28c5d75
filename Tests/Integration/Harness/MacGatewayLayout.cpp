#include "Harness/MacGatewayLayout.hpp"

namespace tovek::netns {

MacGatewayLayout::MacGatewayLayout(NetnsRun& run, MacGatewayOptions options)
    : mac(run.addNamespace("mac")), gw(run.addNamespace("gw")) {
    run.connect(mac, gw, "eth0", "eth0");
    mac.addAddress("eth0", std::string(macAddress) + "/24");
    mac.addAddress("eth0", "fd00:1::2/64");
    gw.addAddress("eth0", std::string(gatewayAddress) + "/24");
    gw.addAddress("eth0", "fd00:1::1/64");
    gw.addAddress("eth0", std::string(gatewayLinkLocal) + "/64");
    mac.addRoute("default", "eth0", gatewayAddress);
    if (options.ipv6Default) mac.addRoute("::/0", "eth0", gatewayLinkLocal);
    for (const auto& line : options.lines) {
        const bool v6 = line.find(':') != std::string::npos;
        gw.addAddress("lo", line + (v6 ? "/128" : "/32"));
    }
    if (!options.hostRecords.empty()) {
        gw.addAddress("lo", std::string(resolverAddress) + "/32");
        std::vector<std::string> argv = {
            "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
            "--no-resolv",       "--no-hosts",           "--pid-file=",
            "--user=root",       "--bind-interfaces",    std::string("--listen-address=") + resolverAddress,
            "--local=/example/"};
        for (const auto& record : options.hostRecords)
            argv.push_back("--host-record=" + record);
        gw.spawn(argv);
        gw.waitForListener(Transport::Udp, 53);
    }
}

}  // namespace tovek::netns
