#pragma once

// The application's only owner of a connection to a core process (an actor). A launch opens a private listening
// socket "/tmp/tvmac-<UUID>/control.sock", has a root core started for it by a launch path (CoreLauncher), waits
// at most 10 s for the core to connect back and accepts only a peer running as root. Then every command goes
// through request(): one at a time, stamped with the attempt id, the trace revision and the process-usage
// acknowledgement, answered within its command's time-out (start 45 s, install 180 s, tun 30 s, the rest 15 s).
// A session client (not an updater) sends a status request every 4 s while idle, inside the core's 15 s wait
// for its next request.
//
//     auto client = CoreClient::create(runtime.executor(), launcher, sink);
//     co_await client->launch(bundleCore, false, 90);
//     CoreReply reply = co_await client->request(CoreRequest(CoreRequest::Command::start, plan, rules));
//     co_await client->disconnect();   // keeps the connection when the core agrees; stop() always tears down
//
// Keeping in step: a request that times out, loses its peer, meets a bad frame or is cancelled leaves the stream
// out of step (the reply may still come), so the channel closes itself and the client tears the connection down
// (close()): the next request fails with MacError::disconnected and the next launch starts a fresh core. A
// whole reply whose JSON does not decode leaves the stream in step: that request fails and the connection stays.
//
// Generation: every launch and every close() takes a new generation; a launch that finds it changed after an
// await gives up with the cancellation error without closing anything, and shuts a late channel down.
//
// Waits of the client's own (the 1 s wait for an outstanding status request, the keep-alive's 4 s, the 10 s for
// the core to connect back) run on the task's time source; the socket's reply deadlines on the monotonic clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "GuardDomain/Usage/ProcessUsage.hpp"
#include "MacSupport/IPC/CoreChannel.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "MacSupport/Launch/CoreLauncher.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

struct CoreClientOptions {
    // The effective user id the core must run as. Only tests run without root change it.
    std::uint32_t coreUID = 0;
};

class CoreClient : public rt::Actor, public std::enable_shared_from_this<CoreClient> {
    // Actor: its state is touched only on its strand; the launch counters and launchCurrent_ are atomics any thread
    // reads.
public:
    // Receives each usage snapshot the core pushes; may be called from any thread. The request stays
    // outstanding until it returns, and only then is the snapshot acknowledged.
    using ProcessUsageSink = std::function<rt::Awaitable<void>(ProcessUsageSnapshot)>;

    static constexpr std::chrono::seconds acceptLimit{10};
    static constexpr std::chrono::seconds keepAliveInterval{4};
    static constexpr std::chrono::seconds statusWaitLimit{1};
    static constexpr std::chrono::milliseconds statusWaitStep{10};
    static constexpr double minimumAuthorizationTimeout = 5;
    static constexpr double maximumAuthorizationTimeout = 300;

    using Options = CoreClientOptions;

    // A client with no connection. Without a sink, pushed snapshots are acknowledged and dropped.
    static std::shared_ptr<CoreClient> create(const rt::any_io_executor& executor,
                                              std::shared_ptr<CoreLauncher> launcher, ProcessUsageSink sink = {},
                                              Options options = {});
    ~CoreClient();

    // Connects: returns once a core runs as root on the other end. A session client that is already connected
    // returns at once (the same core serves the next connect) after taking the calling task's trace. `updater`:
    // the core is started with "--update", no trace is kept, no keep-alive runs. `authorizationTimeout` must lie
    // within 5 to 300 seconds ("AUTHORIZATION_TIMEOUT"); each launch path applies its own limits.
    // Fails with MacError ("IPC_BUSY", "CORE_MISSING", "IPC_LISTEN", MacError::timeout, "IPC_IDENTITY", ...), the
    // cancellation error, or a launch path's or the file system's error.
    rt::Awaitable<void> launch(std::filesystem::path core, bool updater, double authorizationTimeout);

    // Sends one request and returns the core's reply (a reply carrying `error` included). Fails with
    // MacError::disconnected without a connection, "IPC_BUSY" while another request is outstanding (a request
    // other than status first waits up to 1 s for an outstanding status request), the channel's and the
    // decoder's errors, "IPC_IDENTITY" when a diagnostic reply names a process that is not the peer, or the
    // cancellation error.
    rt::Awaitable<CoreReply> request(CoreRequest request);

    // Tears down locally and sends nothing: keep-alive cancelled, a running launch command ended, channel and
    // listener closed, the socket file and its directory removed, a new generation. Never fails; any state.
    rt::Awaitable<void> close();
    // Asks the core to disconnect and keeps the connection when it agrees; closes after an error reply, a
    // failed request, or when a request is still outstanding.
    rt::Awaitable<void> disconnect();
    // Asks the core to stop, then always closes; an error reply then fails with MacError::system(code).
    rt::Awaitable<void> stop();

    rt::Awaitable<bool> isConnected();
    // Administrator-authorised launches started, and launches that got as far as a listening socket.
    std::int64_t authorizationCount() const noexcept { return authorizationCount_.load(); }
    std::int64_t privilegedLaunchCount() const noexcept { return privilegedLaunchCount_.load(); }

    // The reply time-out of a command, in seconds.
    static double replyTimeout(CoreRequest::Command command) noexcept;

private:
    class Listener;

    CoreClient(const rt::any_io_executor& executor, std::shared_ptr<CoreLauncher> launcher, ProcessUsageSink sink,
               Options options);

    // The bodies, on the actor.
    rt::Awaitable<void> launchOnActor(std::filesystem::path core, bool updater, double authorizationTimeout);
    using Reply = std::shared_ptr<CoreReply>;
    rt::Awaitable<Reply> requestOnActor(std::shared_ptr<CoreRequest> request);
    // After a reply: the diagnostic peer re-check and the merge of the core's attempt snapshot.
    void takeReply(const CoreRequest& request, const CoreReply& reply, CoreChannel& channel,
                   const std::shared_ptr<AttemptTrace>& trace);
    void endRequest() noexcept;
    rt::Awaitable<void> endOnActor(CoreRequest::Command command);
    rt::Awaitable<void> keepAliveTurn();
    void closeOnActor() noexcept;
    // Waits while a status request is outstanding, at most 1 s (a cancelled sleep throws).
    rt::Awaitable<void> waitForStatusRequest();
    void newGeneration();
    bool isGeneration(const Uuid& generation) const noexcept { return generation_ == generation; }

    static rt::Awaitable<void> keepAliveLoop(std::weak_ptr<CoreClient> client);
    // Waits for the core to connect back (at most acceptLimit on `time`) and checks that it runs as `uid`,
    // recording ipcAccept or ipcIdentity on `trace` since `since`. Blocking: runs on a worker.
    static std::shared_ptr<CoreChannel> acceptCore(const std::shared_ptr<Listener>& listener,
                                                   const std::shared_ptr<AttemptTrace>& trace, std::int64_t since,
                                                   std::uint32_t uid, rt::TimeSource& time, const rt::CancelFlag& flag);

    const std::shared_ptr<CoreLauncher> launcher_;
    const ProcessUsageSink processUsageSink_;
    const Options options_;

    std::shared_ptr<AttemptTrace> trace_;
    std::optional<std::int64_t> coreRevision_;
    std::shared_ptr<CoreChannel> channel_;
    std::shared_ptr<Listener> listener_;
    std::optional<std::filesystem::path> directory_;
    Uuid generation_ = Uuid::random();
    // Set while generation_ is the launch's it was made for; cleared when the generation moves on.
    std::shared_ptr<std::atomic<bool>> launchCurrent_;
    bool inFlight_ = false;
    std::optional<CoreRequest::Command> inFlightCommand_;
    rt::Task<void> keepAlive_;
    std::atomic<std::int64_t> authorizationCount_{0};
    std::atomic<std::int64_t> privilegedLaunchCount_{0};
    std::optional<Uuid> processUsageAck_;
};

}  // namespace tovek
