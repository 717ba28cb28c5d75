// A session of the road: the application half asks the broker for a core, which connects back; the start with its
// plan, status polls until connected, and the stop.

#include "Road/Road.hpp"

namespace tovek::road {

bool Road::connect(Session& session) {
    checkInterrupt();
    std::string failure;
    try {
        if (!session.client) {
            session.client = std::make_unique<corehost::ServeClient>(*sandbox_, rig_->mac, sandbox_->users()[0],
                                                                     installedApplication);
        }
        // A broker stops at its first idle check without a core; one that did so just as the request came is
        // started again, as the service manager would, and asked once more.
        for (int attempt = 0; attempt < 2 && !session.core; ++attempt) {
            auto* broker = installation_->broker();
            const bool wasRunning = broker && broker->running();
            installation_->ensureBroker();
            session.core = session.client->accept(20s);
            if (!session.core && wasRunning && installation_->broker()->running()) break;
        }
        if (!session.core) {
            failure = "no core connected back; the broker's output:\n" + installation_->broker()->output();
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    return report_.check("the broker's core connected back to the application", failure);
}

TunnelPlan Road::plan(const RoadLine& selected, RoutingMode mode) const {
    return plan(catalogue(&*rig_), selected, mode);
}

TunnelPlan Road::plan(const std::vector<RoadLine>& lines, const RoadLine& selected, RoutingMode mode,
                      const std::optional<std::string>& group) {
    TunnelPlan plan;
    for (const auto& line : lines) {
        const NodeEndpoint node = NodeEndpoint::parseURI(line.uri);
        TunnelCandidate candidate;
        candidate.id = node.id;
        candidate.groupID = group;
        const auto geoVersion =
            mode == RoutingMode::rules ? std::optional<std::string>(RoadRig::geoDigest()) : std::nullopt;
        const Bytes profile =
            GuardConfiguration::make(node, mode, mode == RoutingMode::rules, {}, {}, {}, {}, geoVersion);
        candidate.profile = json::decode<TunnelProfile>(
            std::string_view(reinterpret_cast<const char*>(profile.data()), profile.size()));
        if (line.key == selected.key) plan.selectedID = candidate.id;
        plan.candidates.push_back(candidate);
    }
    return plan;
}

bool Road::start(Session& session, const RoadLine& line, RoutingMode mode, bool tun, bool systemProxy) {
    return start(session, plan(line, mode), tun, systemProxy);
}

bool Road::start(Session& session, const TunnelPlan& plan, bool tun, bool systemProxy) {
    std::string failure;
    try {
        CoreRequest request(CoreRequest::Command::start, plan, RoadRig::geoBundleBytes(), std::nullopt, tun,
                            systemProxy);
        request.attemptID = Uuid::random();
        session.attempt = request.attemptID;
        failure = failureOf(session.client->send(request));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!report_.check("start", failure)) return false;
    checkInterrupt();
    std::optional<CoreReply> last;
    const bool connected = waitFor(
        [&] {
            last = session.client->send(CoreRequest(CoreRequest::Command::status)).reply;
            return !last || last->status.phase == RuntimePhase::connected || last->error;
        },
        30s);
    if (connected && last && last->status.phase == RuntimePhase::connected) return report_.check("connected", "");
    if (!last) return report_.check("connected", "no status reply");
    const RuntimeStatus& status = last->status;
    return report_.check("connected", "within 30 s the phase is " + json::encode(status.phase) +
                                          (last->error ? ", error " + *last->error : "") + ", startup failure " +
                                          status.startupFailure.value_or("none") + ", last failure " +
                                          status.lastFailure.value_or("none"));
}

void Road::stop(Session& session) {
    if (!session.client || !session.core) return;
    // Stops also after a Ctrl-C: its check comes after the stop.
    report_.check("stop", failureOf(session.client->send(CoreRequest(CoreRequest::Command::stop))));
    session.client->close();
    session.core.reset();
    // Each step's application is a process of its own, so the broker never finds its last core still ending.
    session.client.reset();
}

}  // namespace tovek::road
