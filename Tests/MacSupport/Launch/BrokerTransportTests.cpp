// The broker's half of the launch transport over real Unix sockets: one request and one reply per connection, the size
// and time limits, connections served independently, the listening socket bound here or taken from socket activation
// (LISTEN_FDS); and the session socket path rule over real folders in /tmp.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CNative/CoreSocket.h"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/FrameCodec.hpp"
#include "MacSupport/Launch/BrokerTransport.hpp"
#include "MacSupport/Launch/PrivilegedService.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Encoding/Uuid.hpp"

using namespace tovek;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using fixtures::macErrorCode;

// A broker on a scratch path that answers every request with `answer` and keeps what it was asked.
struct Broker {
    fixtures::ScratchFolder folder{"tv-brk-"};
    std::string path = (folder.path / "run/broker.sock").string();
    std::mutex lock;
    std::vector<std::pair<BrokerRequest, BrokerCaller>> seen;
    std::string answer = "";
    std::atomic<bool> stop{false};
    std::optional<BrokerServer> server;
    std::thread thread;

    Broker() {
        server.emplace(BrokerTransport::listen(path), [this](const BrokerRequest& request, const BrokerCaller& caller) {
            std::lock_guard guard(lock);
            seen.emplace_back(request, caller);
            return answer;
        });
        thread = std::thread([this] { server->run(stop); });
    }
    ~Broker() {
        stop = true;
        thread.join();
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return seen.size();
    }
};

// A raw client: connects, writes `bytes`, and reads until the broker closes or `wait` passes.
struct Client {
    int fd;
    explicit Client(const std::string& path) : fd(tv_connect(path.c_str())) { EXPECT_GE(fd, 0); }
    ~Client() { ::close(fd); }
    void write(const std::string& bytes) {
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Everything the broker sent before it closed; nothing if it did not close within `wait`.
    std::optional<std::string> answer(std::chrono::milliseconds wait = 3s) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (tv_poll_read(fd, 50) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return text;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }
};

std::string frame(const std::string& body) { return toString(FrameCodec::encode(asBytes(body))); }
std::string header(std::uint32_t length) {
    const char bytes[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                           static_cast<char>(length >> 8), static_cast<char>(length)};
    return std::string(bytes, 4);
}

const std::string request = R"({"socket":"/tmp/tvmac-X/control.sock","birth":18446744073709551615,"updater":true})";

}  // namespace

TEST(BrokerServer, AnswersOneRequestPerConnectionAndCloses) {
    Broker broker;
    struct stat status {};
    ASSERT_EQ(::lstat(broker.path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0666u);
    ASSERT_EQ(::lstat((broker.folder.path / "run").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    broker.answer = "HELPER_BUSY";
    Client client(broker.path);
    client.write(frame(request));
    EXPECT_EQ(client.answer(), frame("\"HELPER_BUSY\""));
    ASSERT_EQ(broker.count(), 1u);
    EXPECT_EQ(broker.seen[0].first, (BrokerRequest{"/tmp/tvmac-X/control.sock", 18'446'744'073'709'551'615ull, true}));
    EXPECT_EQ(broker.seen[0].second.uid, ::geteuid());
    EXPECT_EQ(broker.seen[0].second.pid, ::getpid());

    // Unknown keys are ignored; a request of exactly 4,096 bytes is still read.
    broker.answer = "";
    std::string padded = R"({"socket":"/tmp/s","birth":1,"updater":false,"pad":")";
    padded += std::string(4096 - padded.size() - 2, 'x') + "\"}";
    ASSERT_EQ(padded.size(), 4096u);
    Client second(broker.path);
    second.write(frame(padded));
    EXPECT_EQ(second.answer(), frame("\"\""));
}

TEST(BrokerServer, ClosesUnansweredWhatIsNoRequest) {
    Broker broker;
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"4,097 bytes announced", header(4097) + std::string(4097, ' ')},
        {"20 MiB announced", header(20'971'520)},
        {"empty frame", header(0)},
        {"not JSON", frame("socket=/tmp/x")},
        {"a field missing", frame(R"({"socket":"/tmp/x","birth":1})")},
        {"a field of the wrong type", frame(R"({"socket":"/tmp/x","birth":"1","updater":false})")},
        {"a JSON string", frame("\"launch\"")},
    };
    for (const auto& c : cases) {
        Client client(broker.path);
        client.write(c.bytes);
        EXPECT_EQ(client.answer(), "") << c.name;
    }
    // A frame cut short: the client shuts its side; the broker closes unanswered.
    Client cut(broker.path);
    cut.write(header(100) + "{\"socket\"");
    ::shutdown(cut.fd, SHUT_WR);
    EXPECT_EQ(cut.answer(), "");
    EXPECT_EQ(broker.count(), 0u);
}

TEST(BrokerServer, ASilentClientHoldsUpNoOtherAndIsCutAfterFiveSeconds) {
    Broker broker;
    const auto start = std::chrono::steady_clock::now();
    Client silent(broker.path);
    Client slow(broker.path);
    slow.write(header(static_cast<std::uint32_t>(request.size())) + request.substr(0, 10));

    Client prompt(broker.path);
    prompt.write(frame(request));
    EXPECT_EQ(prompt.answer(1s), frame("\"\""));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    EXPECT_EQ(silent.answer(7s), "");
    EXPECT_EQ(slow.answer(1s), "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7s);
    EXPECT_EQ(broker.count(), 1u);
}

TEST(BrokerListener, BindsItsPathOrRefuses) {
    fixtures::ScratchFolder folder{"tv-brk-"};
    // A socket left behind by an earlier broker is replaced.
    const std::string stale = (folder.path / "stale.sock").string();
    ::close(tv_listen(stale.c_str()));
    const int fd = BrokerTransport::listen(stale);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(fd);

    ::close(::open((folder.path / "file").c_str(), O_CREAT | O_WRONLY, 0600));
    fs::create_directory(folder.path / "open");
    fs::permissions(folder.path / "open", fs::perms::all);
    fs::create_directory(folder.path / "group");
    fs::permissions(folder.path / "group", fs::perms::owner_all | fs::perms::group_all);
    fs::create_symlink(folder.path / "open", folder.path / "link");
    for (const std::string& path : {(folder.path / "file").string(), (folder.path / "open/b.sock").string(),
                                    (folder.path / "group/b.sock").string(), (folder.path / "link/b.sock").string(),
                                    (folder.path / std::string(100, 'n')).string(), std::string("relative.sock")}) {
        EXPECT_EQ(macErrorCode([&] { BrokerTransport::listen(path); }), "IPC_LISTEN") << path;
    }
    EXPECT_TRUE(fs::is_regular_file(folder.path / "file"));
}

TEST(BrokerListener, TakesTheActivatedSocketOnlyWhenItIsTheBrokers) {
    fixtures::ScratchFolder folder{"tv-brk-"};
    const std::string path = (folder.path / "b.sock").string();
    // Descriptor 3 is borrowed for the test and given back.
    const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
    auto place = [](int fd) {
        if (fd == 3) return;
        EXPECT_EQ(::dup2(fd, 3), 3);
        ::close(fd);
    };
    auto activate = [](const std::string& pid, const char* count = "1") {
        ::setenv("LISTEN_FDS", count, 1);
        ::setenv("LISTEN_PID", pid.c_str(), 1);
        ::setenv("LISTEN_FDNAMES", "broker", 1);
    };
    const std::string self = std::to_string(::getpid());

    place(tv_listen(path.c_str()));
    activate(self);
    EXPECT_EQ(BrokerTransport::listen(path), 3);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
    EXPECT_EQ(::fcntl(3, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string path;
    };
    const std::string other = (folder.path / "other.sock").string();
    const std::vector<Case> cases = {
        {"another pid", [&] { activate(std::to_string(::getpid() + 1)); }, path},
        {"two descriptors", [&] { activate(self, "2"); }, path},
        {"bound elsewhere", [&] { activate(self); }, other},
        {"not listening",
         [&] {
             place(::socket(AF_UNIX, SOCK_STREAM, 0));
             activate(self);
         },
         path},
        {"a datagram socket",
         [&] {
             place(::socket(AF_UNIX, SOCK_DGRAM, 0));
             activate(self);
         },
         path},
        {"a file",
         [&] {
             place(::open("/dev/null", O_RDONLY));
             activate(self);
         },
         path},
        {"nothing",
         [&] {
             ::close(3);
             activate(self);
         },
         path},
    };
    for (const auto& c : cases) {
        c.prepare();
        EXPECT_EQ(macErrorCode([&] { BrokerTransport::listen(c.path); }), "IPC_LISTEN") << c.name;
        EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr) << c.name;
    }
    ::close(3);
    if (saved >= 0) {
        ::dup2(saved, 3);
        ::close(saved);
    }
}

TEST(SessionSocketRule, ChecksShapeThenOwnership) {
    const std::string uuid = Uuid::random().string();
    const fs::path folder = "/tmp/tvmac-" + uuid;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const std::string path = (folder / "control.sock").string();
    ASSERT_EQ(path.size(), 60u);
    const int listener = tv_listen(path.c_str());
    ASSERT_GE(listener, 0);
    const std::uint32_t uid = ::geteuid();

    EXPECT_EQ(macErrorCode([&] { PrivilegedService::validateSocket(path, uid); }), "none");
    struct Case {
        std::string path;
        const char* code;
    };
    std::string lower = uuid;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<Case> shapes = {
        {"/tmp/tvmac-not-a-uuid/control.sock", "HELPER_SOCKET"},
        {"/private/tmp/tvmac-" + uuid + "/control.sock", "HELPER_SOCKET"},
        {"/var/tmp/tvmac-" + uuid + "/control.sock", "HELPER_SOCKET"},
        {"/tmp/tvmac-" + uuid + "/control.sock/", "HELPER_SOCKET"},
        {"/tmp//tvmac-" + uuid + "/control.sock", "HELPER_SOCKET"},
        {"/tmp/./tvmac-" + uuid + "/control.sock", "HELPER_SOCKET"},
        {"/tmp/x/../tvmac-" + uuid + "/control.sock", "HELPER_SOCKET"},
        {"/tmp/tvmac-" + uuid + "/other.sock", "HELPER_SOCKET"},
        {"/tmp/tv-" + uuid + "/control.sock", "HELPER_SOCKET"},
        {"tmp/tvmac-" + uuid + "/control.sock", "HELPER_SOCKET"},
        {"/tmp/tvmac-" + uuid + "/" + std::string(45, 'x') + "/../control.sock", "HELPER_SOCKET"},  // 105 bytes
        {"/tmp/tvmac-" + lower + "/control.sock", "HELPER_SOCKET_OWNER"},  // well formed; no such folder
    };
    for (const auto& c : shapes) {
        EXPECT_EQ(macErrorCode([&] { PrivilegedService::validateSocket(c.path, uid); }), c.code) << c.path;
    }
    EXPECT_EQ(macErrorCode([&] { PrivilegedService::validateSocket(path, uid + 1); }), "HELPER_SOCKET_OWNER");
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(macErrorCode([&] { PrivilegedService::validateSocket(path, uid); }),
              "HELPER_SOCKET_OWNER");  // 0755
    fs::permissions(folder, fs::perms::owner_all);
    ::close(listener);
    fs::remove(path);
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY,
                   0600));  // a regular file named control.sock
    EXPECT_EQ(macErrorCode([&] { PrivilegedService::validateSocket(path, uid); }), "HELPER_SOCKET_OWNER");
    fs::remove_all(folder);
}
