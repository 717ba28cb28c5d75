/*
 * Starts the core process, takes its connection on a socket file in a fresh folder, and exchanges
 * one request and one reply at a time over it. Public methods hop onto the actor and continue in
 * the private "OnActor" methods, which share the channel, the in-flight mark and the launch
 * generation. Other actor work can run during a co_await, so a launch compares its generation
 * after each long wait and gives up if a close came between. Blocking accepts and exchanges run on
 * worker threads with captured values only. A launch must succeed before requests can be sent, and
 * closeOnActor undoes whatever stage has been reached.
 */
#include "MacSupport/Client/CoreClient.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "CNative/CoreSocket.h"
#include "GuardDomain/Trace/TraceCause.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "Platform/Errors/DarwinErrno.hpp"

namespace tovek {

namespace {

// Launch and close both build the socket path from this name. If they differed, the socket file
// would stay behind and its folder, no longer empty, could not be removed.
constexpr std::string_view socketName = "control.sock";
// The accept waits in slices this long, so that a cancellation or a close is noticed soon.
constexpr int acceptSlice = 100;

// The 0 given without a trace is never recorded, because later uses of the value sit behind a
// check of the same trace.
std::int64_t uptimeOf(const std::shared_ptr<AttemptTrace>& trace) { return trace ? trace->uptimeMs() : 0; }

// Takes errno by value, so the caller has to read it before another call can overwrite it.
TraceCause posixCause(int error) {
    TraceCause cause;
    cause.domain = TraceDomain::posix;
    cause.number = platform::darwinErrno(error);
    return cause;
}

// The trace step a failed request is recorded under: the command's own where one exists.
TraceStep stepOf(CoreRequest::Command command) {
    using Command = CoreRequest::Command;
    // Suspend is recorded as sleep. Commands without a case, such as start, install and stop, fall
    // under the general ipcRequest step.
    switch (command) {
        case Command::suspend:
            return TraceStep::sleep;
        case Command::status:
            return TraceStep::status;
        case Command::disconnect:
            return TraceStep::disconnect;
        case Command::resume:
            return TraceStep::resume;
        case Command::catalogue:
            return TraceStep::catalogue;
        case Command::select:
            return TraceStep::select;
        case Command::wake:
            return TraceStep::wake;
        case Command::tun:
            return TraceStep::tun;
        default:
            return TraceStep::ipcRequest;
    }
}

// Directories usually carry the execute bit too, hence the check for a regular file. A symbolic
// link is followed to its target, and a failed stat counts as not executable.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// The listening socket of a launch, shared between the client (which may close it at any time) and the accept
// running on a worker thread. Every call on the descriptor but the poll happens under the lock, after checking
// that it is still open; a poll that races a close only ends its slice early.
class CoreClient::Listener {
    // Locked: closed_ and every call on the descriptor but the poll under lock_.
public:
    // Takes ownership of the descriptor, which is closed once, by close() or by the destructor.
    explicit Listener(int descriptor) : descriptor_(descriptor) {}
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Runs without the lock because holding it would make close() wait for up to a whole slice.
    // The caller reads 1 as ready, 0 as nothing yet and a negative number as a failure.
    int poll(int milliseconds) const { return tv_poll_read(descriptor_, milliseconds); }

    bool isClosed() {
        std::lock_guard guard(lock_);
        return closed_;
    }

    // The next connection, -1 with errno when accept fails; the cancellation error once closed.
    int accept() {
        // Holding the lock across the check and the accept stops close() from releasing the
        // descriptor in between, when its number could already belong to another open file.
        std::lock_guard guard(lock_);
        if (closed_) throw rt::CancellationError{};
        return tv_accept(descriptor_);
    }

    void close() noexcept {
        std::lock_guard guard(lock_);
        // Repeated calls are normal: a launch closes its listener on success, and the destructor
        // calls this again.
        if (closed_) return;
        closed_ = true;
        ::shutdown(descriptor_, SHUT_RDWR);
        tv_close(descriptor_);
    }

private:
    // Const, so that poll can read it without the lock while close() runs on another thread.
    const int descriptor_;
    std::mutex lock_;
    bool closed_ = false;
};

// Runs on a worker thread and touches no member of the client; everything it needs is passed in.
// It returns a channel whose peer has passed the user check, or throws.
std::shared_ptr<CoreChannel> CoreClient::acceptCore(const std::shared_ptr<Listener>& listener,
                                                    const std::shared_ptr<AttemptTrace>& trace, std::int64_t since,
                                                    std::uint32_t uid, rt::TimeSource& time,
                                                    const rt::CancelFlag& flag) {
    // The deadline is looked at after a poll, so at least one slice is always waited and the total
    // can overrun the limit by about one slice of 100 ms.
    const rt::Instant deadline = time.now(rt::ClockKind::monotonic) + CoreClient::acceptLimit;
    int polled = 0;
    while (true) {
        flag.throwIfCancelled();
        polled = listener->poll(acceptSlice);
        // Comes before the poll result is interpreted: a descriptor closed during the poll may
        // report an error or readiness, and that would be traced as a failure instead of a
        // cancellation.
        if (listener->isClosed()) throw rt::CancellationError{};  // close() took it meanwhile
        if (polled != 0 || time.now(rt::ClockKind::monotonic) >= deadline) break;
    }
    if (polled == 1) {
        const int descriptor = listener->accept();
        if (descriptor < 0 && trace)
            trace->record(TraceStep::ipcAccept, TraceOutcome::failed, since, posixCause(errno));
        auto channel = std::make_shared<CoreChannel>(descriptor);  // "IPC_OPEN" for a failed accept
        try {
            // Done before the channel is handed out, so no request goes to a process of another
            // user. Only the user is compared here; takeReply compares the process for diagnostic
            // requests.
            channel->validatePeer(uid, std::nullopt, std::nullopt);
        } catch (const MacError& error) {
            if (trace) trace->failure(TraceStep::ipcIdentity, error, since);
            throw;
        }
        if (trace) trace->record(TraceStep::ipcAccept, TraceOutcome::ok, since);
        return channel;
    }
    // The caller gets the same timeout error either way, and only the trace tells the cases apart:
    // a poll result of 0 is recorded as a timeout without a cause, -1 as a failure with -1 as its
    // number.
    if (trace) {
        std::optional<TraceCause> cause;
        if (polled < 0) cause = TraceCause{TraceDomain::generic, polled, std::nullopt};
        trace->record(TraceStep::ipcAccept, polled == 0 ? TraceOutcome::timeout : TraceOutcome::failed, since, cause);
    }
    throw MacError::timeout();
}

// The methods call shared_from_this, which needs a shared owner, so the client is put into a
// shared_ptr as soon as it is built.
std::shared_ptr<CoreClient> CoreClient::create(const rt::any_io_executor& executor,
                                               std::shared_ptr<CoreLauncher> launcher, ProcessUsageSink sink,
                                               Options options) {
    return std::shared_ptr<CoreClient>(new CoreClient(executor, std::move(launcher), std::move(sink), options));
}

CoreClient::CoreClient(const rt::any_io_executor& executor, std::shared_ptr<CoreLauncher> launcher,
                       ProcessUsageSink sink, Options options)
    : rt::Actor(executor), launcher_(std::move(launcher)), processUsageSink_(std::move(sink)), options_(options) {}

// Calls the close directly instead of through onActor: the queued bodies hold a shared pointer, so
// none can be left, and shared_from_this no longer works here. closeOnActor must therefore not use
// it.
CoreClient::~CoreClient() { closeOnActor(); }

// Limits the wait for the reply alone. Time spent behind an earlier status request comes on top.
double CoreClient::replyTimeout(CoreRequest::Command command) noexcept {
    switch (command) {
        case CoreRequest::Command::start:
            return 45;
        case CoreRequest::Command::install:
            return 180;
        case CoreRequest::Command::tun:
            return 30;
        default:
            return 15;
    }
}

// True means that a channel is held, not that the core still answers. A core that died is noticed
// when the next request fails, at the latest by the keep-alive.
rt::Awaitable<bool> CoreClient::isConnected() {
    // The body holds this pointer, so the client outlives the call even if the caller drops its
    // own while the body waits for the actor.
    auto self = shared_from_this();
    auto body = [self]() -> rt::Awaitable<bool> { co_return self->channel_ != nullptr; };
    co_return co_await onActor(std::move(body));
}

rt::Awaitable<void> CoreClient::close() {
    auto self = shared_from_this();
    auto body = [self]() -> rt::Awaitable<void> {
        self->closeOnActor();
        co_return;
    };
    co_await onActor(std::move(body));
}

// Outdates a launch in two ways: actor code that resumes sees another generation_, and whoever
// holds the CoreLaunch sees its shared flag turn false.
void CoreClient::newGeneration() {
    generation_ = Uuid::random();
    if (launchCurrent_) launchCurrent_->store(false, std::memory_order_release);
    launchCurrent_.reset();
}

// Can be called at any stage and repeatedly, since each part is released only if present.
// inFlight_ is left alone: a running request fails once its channel closes and then clears the
// mark itself.
void CoreClient::closeOnActor() noexcept {
    // This may run inside the keep-alive task itself, when keepAliveTurn closes after a failed
    // status; the loop then ends at its next cancellation check.
    keepAlive_.cancel();
    keepAlive_ = {};
    if (launcher_) launcher_->terminate();
    newGeneration();
    if (channel_) {
        channel_->close();
        channel_.reset();
    }
    if (listener_) {
        listener_->close();
        listener_.reset();
    }
    if (directory_) {
        std::error_code ignored;
        // The file goes before the folder, because remove takes a folder only when it is empty.
        // Errors are ignored, as the close has to finish in any case.
        std::filesystem::remove(*directory_ / socketName, ignored);
        std::filesystem::remove(*directory_, ignored);
        directory_.reset();
    }
}

// Returns without saying why it ended: the status finished, another command took its place, or the
// limit passed. Callers must therefore look at inFlight_ and channel_ again afterwards.
rt::Awaitable<void> CoreClient::waitForStatusRequest() {
    const rt::Instant deadline = rt::now(rt::ClockKind::continuous) + statusWaitLimit;
    while (inFlight_ && inFlightCommand_ == CoreRequest::Command::status &&
           rt::now(rt::ClockKind::continuous) < deadline) {
        co_await rt::sleepFor(statusWaitStep, rt::ClockKind::continuous);
    }
}

// ---- launch ----

rt::Awaitable<void> CoreClient::launch(std::filesystem::path core, bool updater, double authorizationTimeout) {
    auto self = shared_from_this();
    auto body = [self, core = std::move(core), updater, authorizationTimeout]() -> rt::Awaitable<void> {
        co_await self->launchOnActor(core, updater, authorizationTimeout);
    };
    co_await onActor(std::move(body));
}

rt::Awaitable<void> CoreClient::launchOnActor(std::filesystem::path core, bool updater, double authorizationTimeout) {
    // Checked before any state changes, so a caller already cancelled leaves an existing
    // connection as it was.
    co_await rt::checkCancellation();
    // Written so that a value that is not a number fails too.
    if (!(authorizationTimeout >= minimumAuthorizationTimeout && authorizationTimeout <= maximumAuthorizationTimeout)) {
        throw MacError::invalid(code::AUTHORIZATION_TIMEOUT);
    }
    // A keep-alive status can be running at any moment, so it is waited for. Any other command, or
    // a status that outlasts the wait, makes the launch fail as busy.
    if (inFlightCommand_ == CoreRequest::Command::status) co_await waitForStatusRequest();
    if (inFlight_) throw MacError::system(code::IPC_BUSY);

    // Set before the early return below, so that requests over an already connected core are
    // recorded under the new attempt. The revision belonged to the previous trace and is dropped
    // with it.
    trace_ = updater ? nullptr : AttemptTrace::current();
    coreRevision_.reset();
    if (channel_) {
        // An updater needs a core launched for it and cannot share the connected one.
        if (updater) throw MacError::system(code::CORE_MISSING);
        co_return;  // the connected core serves this connect too
    }
    // A listener still held means that another launch is waiting for its core, and a second one
    // would overwrite its folder and socket.
    if (listener_ || core.filename() != "TovekCore" || !isExecutableFile(core)) {
        throw MacError::system(code::CORE_MISSING);
    }

    newGeneration();
    const Uuid generation = generation_;
    auto current = std::make_shared<std::atomic<bool>>(true);
    launchCurrent_ = current;
    // The acknowledgement names a report from the earlier core, so it must not be sent to the new
    // one.
    processUsageAck_.reset();

    const std::filesystem::path directory = std::string(layout::sessionSocketPrefix) + Uuid::random().string();
    // mkdir fails on an existing path, so the folder is certain to be new, and mode 0700 keeps
    // other users out of it.
    if (::mkdir(directory.c_str(), 0700) != 0) {
        throw std::filesystem::filesystem_error("cannot create the session folder", directory,
                                                std::error_code(errno, std::generic_category()));
    }
    // Stored as soon as the folder exists, so that closeOnActor can remove it after any later
    // failure.
    directory_ = directory;
    const std::string socket = (directory / socketName).string();
    const auto trace = trace_;
    const std::int64_t listenStart = uptimeOf(trace);

    const int descriptor = tv_listen(socket.c_str());
    if (descriptor < 0) {
        // Saved first, because recording the trace could change errno.
        const int error = errno;
        if (trace) trace->record(TraceStep::ipcListen, TraceOutcome::failed, listenStart, posixCause(error));
        closeOnActor();
        throw MacError::system(code::IPC_LISTEN);
    }
    auto listener = std::make_shared<Listener>(descriptor);
    // The member lets closeOnActor end the wait, while the local copy keeps the listener alive for
    // the worker thread.
    listener_ = listener;
    privilegedLaunchCount_ += 1;

    // The last field is the flag also held in launchCurrent_, so a close reaches a launch that has
    // already been handed over.
    CoreLaunch launch{core,
                      socket,
                      updater,
                      static_cast<std::uint32_t>(::getuid()),
                      static_cast<std::int32_t>(::getpid()),
                      tv_process_start(::getpid()),
                      current};

    // The path, then the core started by it. Errors are taken out of the catch blocks, where no co_await may be.
    std::exception_ptr failure;
    TraceStep path = TraceStep::administrator;
    try {
        path = co_await launcher_->choose(launch);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // If the generation has changed, a close has already cleaned up and a newer launch may own
        // the members, which closing here would tear down.
        if (isGeneration(generation)) closeOnActor();
        std::rethrow_exception(failure);
    }
    if (!isGeneration(generation)) throw rt::CancellationError{};
    // Counted once the path is chosen and before it runs, so an authorization that then fails is
    // included.
    if (path == TraceStep::administrator) authorizationCount_ += 1;

    const std::int64_t pathStart = uptimeOf(trace);
    try {
        co_await launcher_->run(path, launch);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (trace) trace->failure(path, failure, pathStart);
        if (isGeneration(generation)) closeOnActor();
        std::rethrow_exception(failure);
    }
    // Recorded before the generation check, so a launch closed meanwhile still leaves the outcome
    // of its path in the trace.
    if (trace) trace->record(path, TraceOutcome::ok, pathStart);
    if (!isGeneration(generation)) throw rt::CancellationError{};

    const std::int64_t acceptStart = uptimeOf(trace);
    rt::TimeSource& time = rt::currentTimeSource();
    auto accept = [listener, trace, acceptStart, uid = options_.coreUID, &time](const rt::CancelFlag& flag) {
        return acceptCore(listener, trace, acceptStart, uid, time, flag);
    };
    std::shared_ptr<CoreChannel> channel;
    try {
        channel = co_await rt::runBlocking(std::move(accept));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isGeneration(generation)) closeOnActor();
        std::rethrow_exception(failure);
    }
    // The accept can succeed just as a close happens. No member holds this channel yet, so
    // closeOnActor could not have closed it.
    if (!isGeneration(generation)) {
        channel->close();
        throw rt::CancellationError{};
    }
    channel_ = std::move(channel);
    // One connection is all a launch takes. Clearing listener_ also lets a later launch pass the
    // check at the top; the socket file and folder stay until closeOnActor.
    listener->close();
    listener_.reset();
    if (!updater) {
        // The loop gets a weak pointer because a shared one would keep the client alive for as
        // long as the loop runs.
        auto loop = keepAliveLoop(weak_from_this());
        keepAlive_ = rt::spawnIsolated(strand(), std::move(loop));
    }
}

// ---- keep-alive ----

rt::Awaitable<void> CoreClient::keepAliveLoop(std::weak_ptr<CoreClient> weak) {
    while (!rt::isCancelled()) {
        try {
            co_await rt::sleepFor(keepAliveInterval, rt::ClockKind::continuous);
        } catch (...) {
            co_return;  // cancelled by close()
        }
        // Locked only after the sleep and dropped after each turn, so a sleeping loop does not
        // delay the client's destruction.
        auto client = weak.lock();
        if (!client) co_return;  // nobody is left to keep alive
        co_await client->keepAliveTurn();
    }
}

rt::Awaitable<void> CoreClient::keepAliveTurn() {
    auto self = shared_from_this();
    auto body = [self]() -> rt::Awaitable<void> {
        // A request in flight already exercises the connection, so this turn is skipped.
        if (!self->channel_ || self->inFlight_) co_return;
        bool failed = false;
        try {
            co_await self->requestOnActor(std::make_shared<CoreRequest>(CoreRequest::Command::status));
        } catch (...) {
            failed = true;
        }
        // Any failure ends the connection, including one thrown by the process usage sink.
        if (failed) self->closeOnActor();
    };
    co_await onActor(std::move(body));
}

// ---- requests ----

rt::Awaitable<CoreReply> CoreClient::request(CoreRequest request) {
    // An error reported by the core stays in the reply's error field for the caller to check;
    // exceptions cover the exchange itself and the handling of the reply.
    auto self = shared_from_this();
    auto sent = std::make_shared<CoreRequest>(std::move(request));
    auto body = [self, sent]() -> rt::Awaitable<Reply> { co_return co_await self->requestOnActor(sent); };
    Reply reply = co_await onActor(std::move(body));
    co_return std::move(*reply);
}

// Records travel behind pointers through these frames: GCC 12 inlines the allocation of a coroutine frame that
// holds whole records far enough to pair Asio's frame allocator with a mismatched delete (a false
// -Wmismatched-new-delete), and a small frame keeps it out of that path.
rt::Awaitable<CoreClient::Reply> CoreClient::requestOnActor(std::shared_ptr<CoreRequest> sent) {
    // Copied because the acknowledgement, attempt and revision are filled in below, and the
    // caller's record should stay unchanged.
    auto request = std::make_shared<CoreRequest>(*sent);
    request->processUsageAck = processUsageAck_;
    if (request->command != CoreRequest::Command::status && inFlightCommand_ == CoreRequest::Command::status) {
        co_await waitForStatusRequest();
    }
    // Checked after the wait, during which a close may have dropped the channel.
    if (!channel_) throw MacError::disconnected();
    if (inFlight_) throw MacError::system(code::IPC_BUSY);

    // No co_await stands between the busy check and this line, so two requests cannot both pass.
    inFlight_ = true;
    inFlightCommand_ = request->command;
    const auto trace = trace_;
    // The copy keeps the channel alive for the worker after a close resets the member. It also
    // lets the failure path recognise its own connection, so that it does not close a later one.
    const auto channel = channel_;
    request->attemptID = trace ? std::optional<Uuid>(trace->id()) : std::nullopt;
    request->traceRevision = coreRevision_;
    const std::int64_t start = uptimeOf(trace);
    const double timeout = replyTimeout(request->command);

    std::exception_ptr failure;
    Reply reply;
    {
        // A reply the client stops waiting for may still come: the channel must not be read again.
        rt::CancellationHandler closeOnCancel([channel] { channel->close(); });
        // Send and receive form one blocking step, so each reply is read by the request that
        // caused it.
        auto exchange = [channel, trace, request, timeout](const rt::CancelFlag&) {
            channel->send(*request, trace);
            return std::make_shared<CoreReply>(channel->receive<CoreReply>(timeout, trace));
        };
        try {
            reply = co_await rt::runBlocking(std::move(exchange));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // Closing the channel makes the exchange fail with an error of its own, which is replaced
        // here so that the caller sees a cancellation.
        if (rt::isCancelled()) {
            channel->close();
            failure = std::make_exception_ptr(rt::CancellationError{});
        }
        if (trace) trace->failure(stepOf(request->command), failure, start);
        endRequest();
        // Out of step (closed by the channel itself or by the cancellation): the connection is over.
        if (channel_ == channel && channel->isClosed()) closeOnActor();
        std::rethrow_exception(failure);
    }

    try {
        takeReply(*request, *reply, *channel, trace);
    } catch (...) {
        endRequest();
        throw;
    }
    if (reply->processUsage) {
        if (processUsageSink_) {
            try {
                // Awaited while inFlight_ is still set, so no other request starts before the
                // report is settled.
                auto delivery = processUsageSink_(*reply->processUsage);
                co_await std::move(delivery);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // Acknowledged only after the sink has taken the report, or at once when there is no sink.
        // The next request carries the identifier to the core.
        if (!failure) processUsageAck_ = reply->processUsage->id;
    }
    endRequest();
    if (failure) std::rethrow_exception(failure);
    co_return reply;
}

// Has to run on every way out once inFlight_ is set; otherwise all later requests would fail as
// busy.
void CoreClient::endRequest() noexcept {
    inFlight_ = false;
    inFlightCommand_.reset();
}

void CoreClient::takeReply(const CoreRequest& request, const CoreReply& reply, CoreChannel& channel,
                           const std::shared_ptr<AttemptTrace>& trace) {
    // A diagnostic session trusts the process the core names only if it is the connected peer.
    if (request.diagnosticID && reply.coreProcessID) {
        channel.validatePeer(options_.coreUID, reply.coreProcessID, std::nullopt);
    }
    // A reply can carry an attempt other than the one traced here; merging it would mix two
    // records. The revision kept below goes out with the next request as traceRevision.
    if (reply.attempt && trace && reply.attempt->id == trace->id()) {
        trace->merge(*reply.attempt);
        if (trace_ == trace) coreRevision_ = reply.attempt->revision;
    }
}

// ---- disconnect and stop ----

rt::Awaitable<void> CoreClient::disconnect() {
    auto self = shared_from_this();
    auto body = [self]() -> rt::Awaitable<void> { co_await self->endOnActor(CoreRequest::Command::disconnect); };
    co_await onActor(std::move(body));
}

rt::Awaitable<void> CoreClient::stop() {
    auto self = shared_from_this();
    auto body = [self]() -> rt::Awaitable<void> { co_await self->endOnActor(CoreRequest::Command::stop); };
    co_await onActor(std::move(body));
}

// Disconnect leaves the channel open after a good reply, so the next launch can reuse the core;
// stop closes everything.
rt::Awaitable<void> CoreClient::endOnActor(CoreRequest::Command command) {
    const bool stopping = command == CoreRequest::Command::stop;
    if (inFlightCommand_ == CoreRequest::Command::status) co_await waitForStatusRequest();
    // No request can be sent here, so closing takes its place. Disconnect during a running start
    // is traced as cancelled and closes the connection; during a launch still waiting for its core
    // it is traced as skipped and ends that launch; with neither channel nor listener it closes
    // nothing.
    if (!channel_ || inFlight_) {
        if (!stopping && trace_) {
            trace_->record(TraceStep::disconnect, channel_ ? TraceOutcome::cancelled : TraceOutcome::skipped);
        }
        if (stopping || channel_ || listener_) closeOnActor();
        co_return;
    }
    std::exception_ptr failure;
    Reply reply;
    try {
        reply = co_await requestOnActor(std::make_shared<CoreRequest>(command));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // requestOnActor may have closed already, which the repeated call tolerates.
        closeOnActor();
        std::rethrow_exception(failure);
    }
    // The core answered but reported an error. The connection is given up for disconnect as well
    // as for stop, and the reported code becomes the exception.
    if (reply->error) {
        closeOnActor();
        throw MacError::system(*reply->error);
    }
    if (stopping) closeOnActor();
}

}  // namespace tovek
