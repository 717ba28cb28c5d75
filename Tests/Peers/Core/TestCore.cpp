// A test core on the core's command-line contract: it checks its arguments as the real core does, connects back
// to the application's session socket, checks the application's uid, pid and start time, and then answers each
// request as scripted, waiting at most 15 s for the next one.
//
//   tovek_test_core [--log FILE] [--as-uid N] [--script ACTIONS] (--serve | --update) SOCKET UID PID BIRTH
//
// --log FILE     appends the JSON of every request received, one per line.
// --as-uid N     connects with effective user id N (the file-system uid stays 0, so a core started as root can
//                still reach the application's 0700 folder): the application sees a core that is not root.
// --script       comma-separated actions, one per request in order (then "answer" for every later request);
//                an action is one or more of these joined by '+':
//   answer         a reply with coreProcessID = this process
//   late:MS        the reply after MS milliseconds
//   silent         no reply; go on to the next request
//   close          close the connection instead of answering, and exit
//   garbage        a whole frame whose JSON is not a reply
//   badsize        a frame header announcing length 0
//   usage:UUID     the reply carries a process-usage snapshot with that id
//   error:CODE     the reply carries that error code
//   attempt        the reply carries an attempt snapshot of the request's attempt, one core event in it
//   attempt:other  the same, of another attempt
//   pid:N          the reply names process N as the core
//   phase:NAME     the reply's status has that runtime phase (a start's is connected, every other stopped)
// Exit status: 0 after the application went or went quiet, 0 after a stop; 64 a bad command line, 65 the
// socket path is not a session socket, 66 the application's pid does not have the given start time, 67 the
// connect failed, 68 the application is not who the command line says, 69 dropping to --as-uid failed.

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CNative/CoreSocket.h"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "GuardDomain/Trace/CaseName.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/CoreChannel.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "MacSupport/IPC/FrameCodec.hpp"
#include "Platform/Json/Json.hpp"

using namespace tovek;

// Once this process runs as another user, the leak checker of a sanitizer build can no longer stop
// its threads at exit and aborts instead of checking; it is turned off for such a run only.
static bool ranAsOtherUser = false;
extern "C" int __lsan_is_turned_off() { return ranAsOtherUser ? 1 : 0; }

namespace {

constexpr double requestWait = 15;  // the core's wait for the application's next request

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const std::size_t end = std::min(text.find(separator, begin), text.size());
        if (end > begin) parts.emplace_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

// The value of "name:value" among `parts`.
std::optional<std::string> valueOf(const std::vector<std::string>& parts, std::string_view name) {
    for (const auto& part : parts) {
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == ':') {
            return part.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

bool has(const std::vector<std::string>& parts, std::string_view name) {
    for (const auto& part : parts) {
        if (part == name) return true;
    }
    return false;
}

void sendRaw(const CoreChannel& channel, ByteView bytes) {
    ::send(channel.descriptor(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

CoreReply replyFor(const CoreRequest& request, const std::vector<std::string>& action) {
    CoreReply reply;
    if (request.command == CoreRequest::Command::start) reply.status.phase = RuntimePhase::connected;
    if (request.command == CoreRequest::Command::install) reply.updatePrepared = true;
    reply.coreProcessID = static_cast<std::int32_t>(::getpid());
    if (auto pid = valueOf(action, "pid")) reply.coreProcessID = std::stoi(*pid);
    if (auto code = valueOf(action, "error")) reply.error = *code;
    if (auto phase = valueOf(action, "phase")) reply.status.phase = caseNamed<RuntimePhase>(*phase).value();
    if (auto id = valueOf(action, "usage")) {
        ProcessUsageSnapshot usage;
        usage.id = Uuid::parse(*id).value();
        usage.session = usage.id;
        usage.totals.push_back({"com.example.browser", "Browser", 100, 200, 1});
        reply.processUsage = usage;
    }
    const bool other = valueOf(action, "attempt") == "other";
    if ((has(action, "attempt") || other) && request.attemptID) {
        AttemptTrace trace(other ? Uuid::random() : *request.attemptID, TraceLayer::core, std::nullopt);
        trace.record(TraceStep::engine, TraceOutcome::ok, trace.uptimeMs());
        reply.attempt = trace.snapshot();
    }
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> logPath;
    std::optional<std::uint32_t> asUID;
    std::vector<std::string> script;
    std::size_t i = 0;
    for (; i + 1 < args.size() && args[i] != "--serve" && args[i] != "--update"; i += 2) {
        if (args[i] == "--log") {
            logPath = args[i + 1];
        } else if (args[i] == "--as-uid") {
            asUID = static_cast<std::uint32_t>(std::stoul(args[i + 1]));
        } else if (args[i] == "--script") {
            script = split(args[i + 1], ',');
        } else {
            return 64;
        }
    }
    if (args.size() != i + 5) return 64;
    const bool updater = args[i] == "--update";
    const std::string socket = args[i + 1];
    const auto uid = static_cast<std::uint32_t>(std::stoul(args[i + 2]));
    const auto pid = static_cast<std::int32_t>(std::stol(args[i + 3]));
    const std::uint64_t birth = std::stoull(args[i + 4]);

    if (socket.rfind("/tmp/tvmac-", 0) != 0) return 65;
    if (tv_process_matches(pid, birth) != 1) return 66;
    if (asUID) {
        if (::setresuid(*asUID, *asUID, 0) != 0) return 69;
        ::setfsuid(0);
        if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != 0 || ::geteuid() != *asUID) return 69;
        ranAsOtherUser = true;
    }
    const int descriptor = tv_connect(socket.c_str());
    if (descriptor < 0) return 67;
    CoreChannel channel(descriptor);
    try {
        channel.validatePeer(uid, pid, birth);
    } catch (const MacError&) {
        return 68;
    }

    std::ofstream log;
    if (logPath) log.open(*logPath, std::ios::app);
    for (std::size_t served = 0;; ++served) {
        CoreRequest request;
        try {
            const Bytes body = channel.receiveBody(requestWait);
            if (log.is_open()) log << toString(body) << std::endl;
            request = json::decode<CoreRequest>(toString(body));
        } catch (const MacError&) {
            return 0;  // the application went, or sent nothing within the wait
        } catch (const json::DecodeError&) {
            continue;
        }
        const std::vector<std::string> action =
            served < script.size() ? split(script[served], '+') : std::vector<std::string>{"answer"};
        if (updater && request.command != CoreRequest::Command::install &&
            request.command != CoreRequest::Command::commitUpdate) {
            channel.send(CoreReply(RuntimeStatus{}, std::string("CORE_OPERATION_FAILED_UPDATE_ONLY")));
            continue;
        }
        if (has(action, "close")) return 0;
        if (has(action, "silent")) continue;
        if (auto delay = valueOf(action, "late"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(*delay)));
        try {
            if (has(action, "garbage")) {
                sendRaw(channel, FrameCodec::encode(asBytes(std::string_view(R"({"no":"status"})"))));
            } else if (has(action, "badsize")) {
                sendRaw(channel, Bytes{0, 0, 0, 0});
            } else {
                channel.send(replyFor(request, action));
            }
        } catch (const MacError&) {
            return 0;
        }
        if (request.command == CoreRequest::Command::stop) return 0;
    }
}
