#include "MacSupport/Launch/BrokerTransport.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "CNative/CoreSocket.h"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/IPC/CoreChannel.hpp"
#include "MacSupport/IPC/FrameCodec.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int slice = 100;  // milliseconds: the cancellation and stop checks

MacError unavailable() { return MacError::system(code::HELPER_UNAVAILABLE); }
MacError listenFailure() { return MacError::system(code::IPC_LISTEN); }

// The next wait in milliseconds, at most one slice, rounded up so that 0 means the deadline has passed.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, slice));
}

// The Unix path a socket is bound to, or empty.
std::string boundPath(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX ||
        length <= offsetof(sockaddr_un, sun_path)) {
        return {};
    }
    return std::string(address.sun_path, ::strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path)));
}

int socketOption(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
    return value;
}

// Every connection accepted from `listener` gets its sender's credentials with each piece it receives: pieces
// sent before the accept carry them too, since the kernel attaches them while nobody holds the new socket yet.
int passingCredentials(int listener) {
    const int on = 1;
    if (::setsockopt(listener, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        ::close(listener);
        throw listenFailure();
    }
    return listener;
}

int activatedListener(std::string_view path) {
    const char* fds = std::getenv("LISTEN_FDS");
    const char* pid = std::getenv("LISTEN_PID");
    const bool ours = pid != nullptr && std::to_string(::getpid()) == pid && std::strcmp(fds, "1") == 0;
    for (const char* name : {"LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"})
        ::unsetenv(name);
    constexpr int descriptor = 3;
    if (!ours || socketOption(descriptor, SO_ACCEPTCONN) != 1 || socketOption(descriptor, SO_DOMAIN) != AF_UNIX ||
        socketOption(descriptor, SO_TYPE) != SOCK_STREAM || boundPath(descriptor) != path) {
        throw listenFailure();
    }
    return passingCredentials(tv_prepare(descriptor));
}

int boundListener(std::string_view text) {
    const std::filesystem::path path(text);
    if (text.size() >= TV_SOCKET_PATH_LIMIT || !path.is_absolute()) throw listenFailure();
    const std::string folder = path.parent_path().string();
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) throw listenFailure();
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 022) != 0) {
        throw listenFailure();
    }
    const std::string file(text);
    if (::lstat(file.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ::unlink(file.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw listenFailure();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, file.data(), file.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + file.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::chmod(file.c_str(), 0666) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        throw listenFailure();
    }
    return passingCredentials(fd);
}

// Fills `buffer` from `fd` before `deadline`, every piece sent by `sender` (the kernel's credentials of the piece;
// the first piece read fills them in when empty); false on a time-out, an error, the end of the stream or a piece of
// another sender.
bool readFully(int fd, std::uint8_t* buffer, std::size_t length, Clock::time_point deadline,
               std::optional<ucred>& sender) {
    std::size_t done = 0;
    while (done < length) {
        const int wait = millisecondsUntil(deadline);
        if (wait == 0 || tv_poll_read(fd, wait) < 0) return false;
        iovec piece{buffer + done, length - done};
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if ((message.msg_flags & MSG_CTRUNC) != 0 || header == nullptr || header->cmsg_level != SOL_SOCKET ||
            header->cmsg_type != SCM_CREDENTIALS || header->cmsg_len != CMSG_LEN(sizeof(ucred))) {
            return false;
        }
        ucred from{};
        std::memcpy(&from, CMSG_DATA(header), sizeof from);
        if (!sender) sender = from;
        if (from.pid != sender->pid || from.uid != sender->uid || from.gid != sender->gid) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Closes a pidfd when the request has been served.
struct PidDescriptor {
    int fd;
    ~PidDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string BrokerTransport::exchange(std::string_view path, const BrokerRequest& request, double timeout,
                                      const rt::CancelFlag& flag) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(timeout, 0.0)));
    std::unique_ptr<CoreChannel> channel;
    try {
        channel = std::make_unique<CoreChannel>(tv_connect(std::string(path).c_str()));
        channel->validatePeer(0, std::nullopt, std::nullopt);
        channel->send(request);
    } catch (const MacError&) {
        throw unavailable();
    }
    for (;;) {
        flag.throwIfCancelled();
        const int wait = millisecondsUntil(deadline);
        if (wait == 0) throw MacError::timeout();
        const int ready = tv_poll_read(channel->descriptor(), wait);
        if (ready < 0) throw unavailable();
        if (ready > 0) break;
    }
    Bytes body;
    try {
        body = channel->receiveBody(std::chrono::duration<double>(deadline - Clock::now()).count());
    } catch (const MacError& error) {
        if (error.kind() == MacError::Kind::timeout) throw;
        throw unavailable();
    }
    try {
        return json::decode<std::string>(toString(body));
    } catch (const std::exception&) {
        throw unavailable();
    }
}

int BrokerTransport::listen(std::string_view path) {
    return std::getenv("LISTEN_FDS") != nullptr ? activatedListener(path) : boundListener(path);
}

BrokerServer::BrokerServer(int listener, Handler handler, Gate gate)
    : listener_(listener), handler_(std::move(handler)), gate_(std::move(gate)) {}

BrokerServer::~BrokerServer() {
    if (listener_ >= 0) ::close(listener_);
}

void BrokerServer::run(const std::atomic<bool>& stop) {
    while (!stop.load()) {
        if (tv_poll_read(listener_, slice) <= 0) continue;
        const int connection = tv_accept(listener_);
        if (connection < 0) continue;
        std::uint32_t uid = 0;
        std::int32_t pid = 0;
        // The accepted socket passes the credentials on too: a listener the service manager made has had the
        // option only since this broker started, and not every kernel hands it to the sockets it accepts.
        const int on = 1;
        if (::setsockopt(connection, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
            tv_peer(connection, &uid, &pid) != 0) {
            ::close(connection);
            continue;
        }
        std::unique_lock guard(lock_);
        if (activeByUser_[uid] >= concurrentLimit) {
            guard.unlock();
            ::close(connection);
            continue;
        }
        ++activeByUser_[uid];
        ++active_;
        guard.unlock();
        std::thread([this, connection, uid] {
            serve(connection);
            std::lock_guard done(lock_);
            if (--activeByUser_[uid] == 0) activeByUser_.erase(uid);
            if (--active_ == 0) idle_.notify_all();
        }).detach();
    }
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return active_ == 0; });
}

void BrokerServer::serve(int connection) {
    CoreChannel channel(connection);  // closes the connection on every path
    const auto deadline = Clock::now() + std::chrono::seconds(BrokerTransport::requestSeconds);
    try {
        std::uint32_t connectedUID = 0;
        std::int32_t connectedPID = 0;
        if (tv_peer(connection, &connectedUID, &connectedPID) != 0) return;
        std::optional<ucred> sender;
        std::uint8_t header[FrameCodec::headerSize];
        if (!readFully(connection, header, sizeof header, deadline, sender)) return;
        const std::size_t length = FrameCodec::length(ByteView(header, sizeof header));  // FRAME_SIZE for 0
        if (length > BrokerTransport::requestLimit) return;
        Bytes body(length);
        if (!readFully(connection, body.data(), body.size(), deadline, sender)) return;
        // The request is the sender's: a process that inherited the connection (a child of the one that connected,
        // which then became the application) is not the caller the connection names.
        if (!sender || sender->pid != connectedPID || sender->uid != connectedUID) return;
        const PidDescriptor pidfd{static_cast<int>(::syscall(SYS_pidfd_open, sender->pid, 0))};
        if (pidfd.fd < 0) return;
        BrokerCaller caller{.uid = sender->uid,
                            .gid = sender->gid,
                            .pid = sender->pid,
                            .start = tv_process_start(sender->pid),
                            .pidfd = pidfd.fd};
        if (gate_ && !gate_(caller)) return;
        const auto request = json::decode<BrokerRequest>(toString(body));
        channel.send(handler_(request, caller));
    } catch (const std::exception&) {
        // No request, or the caller left: nothing to answer.
    }
}

}  // namespace tovek
