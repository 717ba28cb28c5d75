#pragma once

// The launch broker's transport: a Unix-domain stream socket at "/run/tovek/com.tovekvpn.native.core-launch.sock"
// (only root can bind there). Per connection the application sends one frame (FrameCodec) holding the JSON request
// {"socket", "birth", "updater"}, the broker answers with one frame holding a JSON string ("" when the core was
// started, else an error code), and the connection ends.
//
//     application:  std::string reply = BrokerTransport::exchange(path, request, 15, flag);
//     broker:       BrokerServer server(BrokerTransport::listen(path), handler);
//                   server.run(stop);
//
// The broker refuses a request frame over 4,096 bytes, or not complete within 5 s, by closing; each connection is
// served on its own thread, so a silent client holds up no other. The application accepts only a broker running as
// root: as only root can bind the path, that stands for the broker satisfying the core's requirement. Callers pass
// layout::brokerSocket; the path is an argument for tests.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "Platform/Runtime/Blocking.hpp"

namespace tovek {

struct BrokerRequest {
    std::string socket;       // the session socket's path
    std::uint64_t birth = 0;  // the application's start time (tv_process_start)
    bool updater = false;     // a core in update mode
    friend bool operator==(const BrokerRequest&, const BrokerRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(BrokerRequest, (), (socket, birth, updater))

// Who asked: the process that sent the request, as the kernel attached it to every piece of the request
// (SCM_CREDENTIALS), which must be the process that connected (SO_PEERCRED); a request that another process sent
// on an inherited connection is never served. `pidfd` names that process while the request is served (a check
// that reads /proc/<pid> and then finds the pidfd not ended has read the caller, not a process that took its pid),
// and `start` is its start time (tv_process_start) read then: 0 when it was already gone.
struct BrokerCaller {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    pid_t pid = 0;
    std::uint64_t start = 0;
    int pidfd = -1;
};

namespace BrokerTransport {

inline constexpr std::size_t requestLimit = 4096;
inline constexpr int requestSeconds = 5;

// One launch request: connects to `path`, checks that the peer runs as root, sends the request and waits for the reply
// until `timeout` seconds from the call. Returns the reply text. Throws MacError::system "HELPER_UNAVAILABLE" (nothing
// listening, a peer that is not root, the connection ending before a whole reply, a reply that is not one JSON
// string), MacError::timeout, and rt::CancellationError within 100 ms of `flag` being raised.
std::string exchange(std::string_view path, const BrokerRequest& request, double timeout, const rt::CancelFlag& flag);

// The broker's listening socket. With LISTEN_FDS in the environment (socket activation) it takes descriptor 3, only
// when LISTEN_PID is this process's pid, LISTEN_FDS is "1" and descriptor 3 is a listening Unix stream socket bound to
// `path`; it then removes the three LISTEN_ variables, so no child inherits them. Without LISTEN_FDS it binds `path`
// itself: the folder is made 0755 where missing and must be a folder owned by this user and writable by no one else; a
// socket left at the path is removed; the socket gets mode 0666. Any failure is MacError::system "IPC_LISTEN". The
// descriptor is close-on-exec.
int listen(std::string_view path);

}  // namespace BrokerTransport

// The broker's accept loop. `gate`, when given, decides on each caller once its request frame has arrived and
// before it is decoded: false closes the connection unanswered. `handler` gets each whole, decoded request and its
// caller and returns the reply ("" or a code). Both run on the connection's own thread. A request that is too large,
// late, cut short, sent in part or whole by a process other than the one that connected, or no request (the
// decoder's error) closes the connection unanswered.
class BrokerServer {
    // Locked: the connection counts under lock_, with idle_ signalling them; each connection has its own thread.
public:
    using Handler = std::function<std::string(const BrokerRequest&, const BrokerCaller&)>;
    using Gate = std::function<bool(const BrokerCaller&)>;
    // Connections of one user served at once; one more of that user is closed at once, unanswered. Per user, so
    // that one user holding connections open shuts no other out.
    static constexpr int concurrentLimit = 32;

    // Takes ownership of the listening socket.
    BrokerServer(int listener, Handler handler, Gate gate = {});
    // Closes the listener.
    ~BrokerServer();
    BrokerServer(const BrokerServer&) = delete;
    BrokerServer& operator=(const BrokerServer&) = delete;

    // Accepts until `stop` is set (seen within 100 ms), then waits for the connections still being served.
    void run(const std::atomic<bool>& stop);

private:
    void serve(int connection);

    int listener_;
    Handler handler_;
    Gate gate_;
    std::mutex lock_;
    std::condition_variable idle_;
    int active_ = 0;
    std::map<std::uint32_t, int> activeByUser_;
};

}  // namespace tovek
