#pragma once

// The packet engine on the road rig: in-process over a TUN in "mac" (RoadRig::tunInMac), in rules mode with the
// rig's rule bundle and resolvers, its direct flows leaving by eth0.
//
//     startRoadEngine(road, *rig, tun->fd(), RoadRig::line("vless", RoadRig::vlessPlainPort, {{"security", "none"}}));

#include <optional>
#include <utility>

#include "Engine/EngineOnTun.hpp"
#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/Gateway/TemporaryGatewayHTTP.hpp"
#include "Harness/RoadRig.hpp"
#include "NativeCore/Engine/NativeTunnelEngine.hpp"

namespace tovek {

// Replaces `road` (if any) with an engine over `line`, its runtime on `ioThreads` threads.
inline void startRoadEngine(std::optional<netns::EngineOnTun>& road, netns::RoadRig& rig, int tunFd, TunnelProfile line,
                            std::size_t ioThreads = 1) {
    using netns::RoadRig;
    road.reset();
    EngineRequest request;
    request.profile = std::move(line);
    request.profile.mtu = 1500;
    request.profile.route.mode = "rules";
    request.rules = ChinaRules(RoadRig::geoBundle());
    EngineSettings settings;
    settings.domesticResolvers = {RoadRig::domesticResolvers(), RoadRig::domesticResolversIPv6()};
    settings.proxiedResolverAddress = RoadRig::proxiedResolverAddress;
    // The probes' targets, read when the engine makes its exit family, and its gateway's resolvers.
    const HostContext context = RoadRig::installationSettings().context();
    settings.gateway = TemporaryGatewayHTTP::optionsOf(context);
    settings.publicResolvers = context.publicResolvers;
    road.emplace(rig.mac, tunFd, "eth0", std::move(request), std::move(settings), ioThreads);
}

}  // namespace tovek
