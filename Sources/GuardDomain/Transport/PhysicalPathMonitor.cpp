#include "GuardDomain/Transport/PhysicalPathMonitor.hpp"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

namespace tovek {
namespace {

using platform::net::NetlinkLink;
using platform::net::NetlinkSnapshot;

std::optional<std::string> firstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

// Whether /sys/class/net/<name> is this very link and not a namesake in another namespace.
bool sysfsShows(const std::filesystem::path& device, const NetlinkLink& link) {
    auto index = firstLine(device / "ifindex");
    if (!index || std::strtoul(index->c_str(), nullptr, 10) != link.index) {
        return false;
    }
    auto address = firstLine(device / "address");
    return address.value_or("") == link.hardwareAddress;
}

bool isWwan(const std::filesystem::path& device) {
    std::ifstream uevent(device / "uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line == "DEVTYPE=wwan") {
            return true;
        }
    }
    return false;
}

bool usableAddress(const platform::net::NetlinkAddress& address) {
    if (address.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) {
        return false;
    }
    return address.address.is_v4() || address.scope < RT_SCOPE_LINK;
}

// A route that catches traffic to the internet at large: 0/0, or one half of the address space.
bool coversDefault(const platform::net::NetlinkRoute& route) {
    return route.table == RT_TABLE_MAIN && route.type == RTN_UNICAST && route.destinationLength <= 1 &&
           !route.outputInterfaces.empty();
}

}  // namespace

bool NetworkPath::usesInterfaceType(NetworkInterface::Type type) const noexcept {
    return std::any_of(usedInterfaces.begin(), usedInterfaces.end(), [type](const auto& i) { return i.type == type; });
}

NetworkInterface::Type linkType(const NetlinkLink& link) {
    using Type = NetworkInterface::Type;
    if (link.arpType == ARPHRD_LOOPBACK || (link.flags & IFF_LOOPBACK)) {
        return Type::loopback;
    }
    if (link.kind == "tun") {
        return Type::other;
    }
    std::filesystem::path device = std::filesystem::path("/sys/class/net") / link.name;
    if (!link.name.empty() && link.name.find('/') == std::string::npos && sysfsShows(device, link)) {
        std::error_code error;
        if (std::filesystem::exists(device / "wireless", error) ||
            std::filesystem::exists(device / "phy80211", error)) {
            return Type::wifi;
        }
        if (isWwan(device)) {
            return Type::cellular;
        }
    }
    return link.arpType == ARPHRD_ETHER ? Type::wiredEthernet : Type::other;
}

NetworkPath pathFromSnapshot(const NetlinkSnapshot& snapshot,
                             const std::function<NetworkInterface::Type(const NetlinkLink&)>& typeOf) {
    std::map<unsigned, NetworkInterface> available;
    for (const auto& link : snapshot.links) {
        bool running = (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
        auto type = typeOf(link);
        if (!running || type == NetworkInterface::Type::loopback) {
            continue;
        }
        bool addressed = std::any_of(snapshot.addresses.begin(), snapshot.addresses.end(),
                                     [&](const auto& a) { return a.index == link.index && usableAddress(a); });
        if (addressed) {
            available.emplace(link.index, NetworkInterface{.name = link.name, .index = link.index, .type = type});
        }
    }

    // Per family, the most specific default-covering route wins, then the lowest metric; the
    // halves a tunnel installs beat the physical 0/0 exactly as they do in the kernel.
    NetworkPath path;
    for (int family : {AF_INET, AF_INET6}) {
        const platform::net::NetlinkRoute* best = nullptr;
        for (const auto& route : snapshot.routes) {
            bool reachable = std::any_of(route.outputInterfaces.begin(), route.outputInterfaces.end(),
                                         [&](unsigned index) { return available.count(index) != 0; });
            if (route.family != family || !coversDefault(route) || !reachable) {
                continue;
            }
            if (!best || route.destinationLength > best->destinationLength ||
                (route.destinationLength == best->destinationLength && route.priority < best->priority)) {
                best = &route;
            }
        }
        if (!best) {
            continue;
        }
        for (unsigned index : best->outputInterfaces) {
            auto found = available.find(index);
            bool known = std::any_of(path.usedInterfaces.begin(), path.usedInterfaces.end(),
                                     [index](const auto& i) { return i.index == index; });
            if (found != available.end() && !known) {
                path.usedInterfaces.push_back(found->second);
            }
        }
    }
    path.availableInterfaces = path.usedInterfaces;
    for (const auto& entry : available) {
        const unsigned index = entry.first;  // a named copy: clang 14 cannot capture structured bindings
        bool used = std::any_of(path.usedInterfaces.begin(), path.usedInterfaces.end(),
                                [index](const auto& i) { return i.index == index; });
        if (!used) {
            path.availableInterfaces.push_back(entry.second);
        }
    }
    path.status = path.usedInterfaces.empty() ? NetworkPath::Status::unsatisfied : NetworkPath::Status::satisfied;
    return path;
}

PhysicalPathMonitor::PhysicalPathMonitor(rt::any_io_executor executor, Digest digest)
    : executor_(boost::asio::make_strand(std::move(executor))), digest_(std::move(digest)) {}

PhysicalPathMonitor::~PhysicalPathMonitor() { cancel(); }

NetworkPath PhysicalPathMonitor::readPath() {
    try {
        platform::net::NetlinkSocket socket(false);
        return pathFromSnapshot(socket.dump(), linkType);
    } catch (const platform::net::NetlinkError&) {
        return {};
    }
}

void PhysicalPathMonitor::start(UpdateHandler handler) {
    std::shared_ptr<platform::net::NetlinkSocket> events, dumps;
    try {
        // Opened here, so that they watch the namespace of the caller whatever thread reads them.
        events = std::make_shared<platform::net::NetlinkSocket>(true);
        dumps = std::make_shared<platform::net::NetlinkSocket>(false);
    } catch (const platform::net::NetlinkError&) {
        events.reset();
        dumps.reset();
    }
    std::lock_guard guard(lock_);
    if (cancelled_) {
        return;
    }
    handler_ = std::move(handler);
    task_ = rt::spawnIsolated(executor_, watch(weak_from_this(), digest_, std::move(events), std::move(dumps)));
}

void PhysicalPathMonitor::cancel() {
    rt::Task<void> task;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        handler_ = nullptr;
        task = std::move(task_);
    }
    task.cancel();
}

std::optional<NetworkPath> PhysicalPathMonitor::currentPath() const {
    std::lock_guard guard(lock_);
    return current_;
}

void PhysicalPathMonitor::deliver(const NetworkPath& path) {
    std::lock_guard guard(lock_);
    if (cancelled_ || (current_ && *current_ == path)) {
        return;
    }
    current_ = path;
    UpdateHandler handler = handler_;  // a copy: the handler may cancel, which clears handler_
    if (handler) {
        handler(path);
    }
}

rt::Awaitable<void> PhysicalPathMonitor::watch(std::weak_ptr<PhysicalPathMonitor> monitor, Digest digest,
                                               std::shared_ptr<platform::net::NetlinkSocket> events,
                                               std::shared_ptr<platform::net::NetlinkSocket> dumps) {
    auto read = [dumps, digest](const rt::CancelFlag&) {
        try {
            const auto snapshot = dumps->dump();
            NetworkPath path = pathFromSnapshot(snapshot, linkType);
            if (digest) path.digest = digest(snapshot);
            return path;
        } catch (const platform::net::NetlinkError&) {
            return NetworkPath{};
        }
    };
    if (!events || !dumps) {
        if (auto self = monitor.lock()) {
            self->deliver(NetworkPath{});
        }
        co_return;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    int watched = ::dup(events->fd());
    if (watched < 0) {
        if (auto self = monitor.lock()) {
            self->deliver(NetworkPath{});
        }
        co_return;
    }
    boost::asio::posix::stream_descriptor readable(executor, watched);
    for (;;) {
        NetworkPath path = co_await rt::runBlocking(read);
        if (auto self = monitor.lock()) {
            self->deliver(path);
        } else {
            co_return;
        }
        std::size_t changes = 0;
        while (changes == 0) {
            co_await rt::cancellable(
                readable.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::deferred));
            try {
                changes = events->drainNotifications();
            } catch (const platform::net::NetlinkError&) {
                // The subscription broke: report that nothing can be known any more, and stop.
                if (auto self = monitor.lock()) {
                    self->deliver(NetworkPath{});
                }
                co_return;
            }
        }
    }
}

}  // namespace tovek
