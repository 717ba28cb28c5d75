#pragma once

// Loopback pieces of the line probe tests: dnsmasq as the authority for "." answering the root NS query over TCP,
// and the outcome of one probe as text (its failure code, or "answered").

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"
#include "Harness/V2Ray.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::lineprobes {

// A runtime whose threads, and so their sockets, live in `ns` (threads inherit the namespace of the thread that
// creates them).
inline std::unique_ptr<rt::Runtime> runtimeIn(const netns::Namespace& ns,
                                              std::shared_ptr<rt::TimeSource> time = nullptr) {
    netns::NetnsEntry inside(ns);
    return std::make_unique<rt::Runtime>(rt::RuntimeOptions{.ioThreads = 2, .timeSource = std::move(time)});
}

// Debian's v2ray as a plain VLESS line (no TLS, no flow) for `userID` on address:port inside `ns`, leaving by
// a freedom outbound; its configuration goes to `directory`. Returns once it listens.
inline netns::BackgroundProcess& spawnVLESSLine(netns::Namespace& ns, const std::string& v2ray,
                                                const std::filesystem::path& directory, const std::string& address,
                                                std::uint16_t port, const std::string& userID) {
    netns::v2ray::Config config;
    config.inbounds = {netns::v2ray::vlessInbound(port, userID, address)};
    config.outbounds = {netns::v2ray::freedomOutbound("direct")};
    std::ofstream(directory / "config.json") << config.json();
    auto& line = ns.spawn({v2ray, "-config", (directory / "config.json").string()});
    ns.waitForListener(netns::Transport::Tcp, port);
    return line;
}

inline std::string outcome(rt::Runtime& runtime, rt::Awaitable<double> probe) {
    try {
        double value = rt::blockOn(runtime, std::move(probe));
        return value > 0 ? "answered" : "zero";
    } catch (const GuardError& e) {
        return e.failureCode();
    } catch (const rt::CancellationError&) {
        return "cancelled";
    }
}

// The dnsmasq program, or nothing when it is not installed.
inline std::optional<std::string> findDnsmasq() {
    try {
        return netns::findExecutable("dnsmasq");
    } catch (const netns::HarnessError&) {
        return std::nullopt;
    }
}

// dnsmasq on 127.0.0.1 (a free port) as the authority for "."; stopped by pid with the object.
class RootAuthority {
public:
    explicit RootAuthority(const std::string& program) {
        for (int attempt = 0; attempt < 5 && !pid_; ++attempt) {
            port_ = netns::freeLoopbackPort();
            netns::ExecSpec spec;
            spec.argv = {program,
                         "--keep-in-foreground",
                         "--conf-file=/dev/null",
                         "--no-resolv",
                         "--no-hosts",
                         "--pid-file=",
                         "--bind-interfaces",
                         "--listen-address=127.0.0.1",
                         "--port=" + std::to_string(port_),
                         "--auth-server=ns1.test,127.0.0.1",
                         "--auth-zone=.",
                         "--host-record=ns1.test,127.0.0.2"};
            const pid_t pid = netns::startProcess(spec);
            for (int i = 0; i < 100 && !pid_; ++i) {
                if (netns::connectLoopback(port_))
                    pid_ = pid;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!pid_) netns::stopProcessGroup(pid, std::chrono::seconds(2));
        }
    }
    ~RootAuthority() {
        if (pid_) netns::stopProcessGroup(*pid_, std::chrono::seconds(2));
    }
    RootAuthority(const RootAuthority&) = delete;
    RootAuthority& operator=(const RootAuthority&) = delete;

    bool running() const noexcept { return pid_.has_value(); }
    std::uint16_t port() const noexcept { return port_; }

private:
    std::optional<pid_t> pid_;
    std::uint16_t port_ = 0;
};

}  // namespace tovek::lineprobes
