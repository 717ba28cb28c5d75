#pragma once

// The fault relay: TCP and UDP forwarded from each listening address to its line server, in one poll loop,
// and a mode set through a control socket that makes the path misbehave the way a network does. Modes (each
// replaces the one before):
//   pass     everything flows
//   drop     nothing is answered: datagrams are read and thrown away, both ways; TCP bytes are read (up to
//            1 MiB a direction, then left in the kernel) and held, on open flows and on new ones, which are
//            accepted but do not reach the server yet; once the mode leaves drop the held bytes go on, as TCP's
//            retransmissions would deliver them after an outage, and new flows connect to the server
//   stall    the flows open now freeze (their TCP bytes wait in the kernel, delivered once the mode leaves
//            stall; their datagrams are thrown away); flows opened later pass
//   refuse   the listening ports close, so the kernel answers a new TCP connection with a reset and a datagram
//            with ICMP port unreachable; open TCP flows go on
//   delay MS each direction holds every piece MS milliseconds before passing it on
//   cut      every open TCP flow is reset at both ends and every UDP flow forgotten (its next datagram comes
//            to the server from a new port); then pass
// A UDP flow (one client address) is forgotten after 300 s without a datagram either way.

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PeerSockets.hpp"

namespace tovek::testpeers {

struct RelayRoute {
    PeerEndpoint listen;  // port 0: the system chooses (the same port for TCP and UDP)
    PeerEndpoint to;
};

class FaultRelay {
public:
    FaultRelay(const std::vector<RelayRoute>& routes, const std::string& controlPath);
    ~FaultRelay();
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;

    // The bound listening address of each route, in order.
    std::vector<PeerEndpoint> listening() const;
    // Serves until the process ends.
    [[noreturn]] void run();
    // One control line: "ok", or "error: …".
    std::string command(std::string_view line);

    using Clock = std::chrono::steady_clock;
    struct Piece {
        std::string bytes;
        std::size_t sent = 0;
        Clock::time_point due;
    };
    // The pieces on their way one direction, and whether its source ended.
    struct Direction {
        std::deque<Piece> pieces;
        std::size_t queued = 0;
        bool ended = false;
        bool shut = false;
        void push(std::string bytes, Clock::time_point due);
        bool dueBy(Clock::time_point now) const { return !pieces.empty() && pieces.front().due <= now; }
    };

private:
    enum class Mode { pass, drop, stall, refuse };
    struct Route {
        RelayRoute given;
        PeerEndpoint bound;
        int tcp = -1;
        int udp = -1;
    };
    struct TcpFlow {
        int client = -1;
        int server = -1;
        bool connecting = false;
        bool frozen = false;
        bool held = false;
        bool dead = false;
        PeerEndpoint to;
        Direction up;    // client to server
        Direction down;  // server to client
    };
    struct UdpFlow {
        std::size_t route = 0;
        SocketAddress client;
        int upstream = -1;
        bool frozen = false;
        Clock::time_point lastSeen;
        Direction up;
        Direction down;
    };

    void openPorts();
    void closePorts();
    void accept(Route& route);
    void connectServer(TcpFlow& flow);
    void readTcp(TcpFlow& flow, bool fromClient);
    void writeTcp(TcpFlow& flow, Clock::time_point now);
    void abort(TcpFlow& flow);
    void finish(TcpFlow& flow);
    void receiveUdp(std::size_t route);
    void receiveUpstream(UdpFlow& flow);
    void sendUdp(UdpFlow& flow, Clock::time_point now);
    void serveControl(std::size_t client);

    std::vector<Route> routes_;
    std::string controlPath_;
    int control_ = -1;
    std::vector<std::pair<int, std::string>> controlClients_;  // descriptor, the line read so far
    Mode mode_ = Mode::pass;
    std::chrono::milliseconds delay_{0};
    std::list<TcpFlow> tcpFlows_;
    std::map<std::pair<std::size_t, std::string>, UdpFlow> udpFlows_;  // by route and the client's address bytes
};

}  // namespace tovek::testpeers
