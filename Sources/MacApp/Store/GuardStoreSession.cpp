// The account session: the sign-in at start-up, the sign-in form with its catalogue load, the recovery of a
// catalogue that failed to load, the start-up retries while an automatic connection waits, the session the service
// no longer accepts, sign-out and the reset of a vault that cannot be read.

#include <system_error>

#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "GuardDomain/Orders/LocalTemporaryCatalog.hpp"
#include "GuardDomain/Vault/SecureStore.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

namespace {

constexpr std::string_view restoringText = "正在自动登录中…";
constexpr std::string_view expiredText = "登录已失效，请重新登录。";
constexpr std::string_view restoreFailedText = "自动同步暂未完成，已保留本机资料。";
constexpr std::string_view catalogueLaterText = "已登录，正在自动同步线路。";
constexpr std::string_view stopUnconfirmedText = "无法确认停止状态，请在系统设置中停止 VPN。";
constexpr std::string_view logoutUnconfirmedText = "本机已退出。服务器注销未确认，请在账户设备管理中检查其他会话。";
constexpr std::string_view resetFailedText = "无法保存本机登录信息，请检查可用磁盘空间和当前用户的文件权限。";
constexpr std::string_view resetDoneText = "本机登录信息已清除，请重新登录。";
// A plan file no part of the system writes any more; one left behind would hold the account's line credentials.
constexpr std::string_view legacyTunnelFile = "native-tunnel.json";

// scheduleAccountRecovery() uses this same wait for each round, including the rounds put off
// because the store was busy.
constexpr auto recoveryWait = std::chrono::seconds(15);

// The client's expiry callback: the store's handling runs on its own executor, and a store that is gone is not told.
rt::Awaitable<void> tellExpired(std::weak_ptr<GuardStore> weak, rt::any_io_executor main,
                                std::function<rt::Awaitable<void>(GuardStore&)> handle) {
    // The weak pointer is locked on the store's executor, and the resulting shared pointer lives
    // until the handler has finished, so the store cannot go away in the middle of it.
    auto handled = rt::spawnIsolated(main, [weak, handle]() -> rt::Awaitable<void> {
        if (auto store = weak.lock()) co_await handle(*store);
    });
    // This coroutine completes only when the handling has, so whoever awaits the callback resumes
    // after the session state has been cleared.
    co_await handled.wait();
}

}  // namespace

// Rethrowing is the way to reach the exception's type. The pointer must not be null; a failure
// that is not a GuardError, a cancellation for instance, gives false.
bool GuardStore::failedWith(const std::exception_ptr& failure, GuardError::Kind kind) {
    try {
        std::rethrow_exception(failure);
    } catch (const GuardError& error) {
        return error.is(kind);
    } catch (...) {
        return false;
    }
}

// ---- The client ----

std::shared_ptr<StoreAPI> GuardStore::makeAccountAPI() {
    // The store owns the client and the client holds this callback, so a strong pointer would make
    // a cycle. weak_from_this() yields a usable pointer only once a shared_ptr owns the store,
    // which rules out a call from the constructor.
    std::weak_ptr<GuardStore> weak = weak_from_this();
    auto main = configuration_.main;
    SessionExpiredCallback onExpired = [weak, main]() {
        return tellExpired(weak, main, [](GuardStore& store) { return store.accountSessionExpired(); });
    };
    if (configuration_.makeAPI) return configuration_.makeAPI(configuration_.api, std::move(onExpired));
    // The client is an actor with a strand of its own, which the main executor (a loop driven by the GUI thread, not
    // an io_context) cannot give it; the store's awaits resume on the main executor all the same.
    return ControlStoreAPI::make(ioExecutor(), configuration_.api, std::move(onExpired));
}

// ---- Start-up ----

rt::Awaitable<void> GuardStore::restore() {
    // Holds the store for the life of the coroutine frame, since the code after each await goes
    // through a raw this. The other coroutines here do the same.
    auto self = shared_from_this();
    bool session = false;
    if (api_) {
        try {
            session = co_await api_->hasSession();
        } catch (...) {
            // A session query that fails counts as signed out, so start-up still reaches its end
            // and clears restoringSession_.
            session = false;
        }
    }
    if (session) showNotice(std::string(restoringText), longNoticeSeconds);
    tunnel_->setPhase(TunnelPhase::disconnected);
    if (!session) {
        publish(bootstrap_, std::optional<Bootstrap>(), StoreField::bootstrap);
        // sync() and syncIfDue() return at once while this flag is set, so both ways out of
        // restore() must clear it, and they do so before the start-up connection is queued.
        publish(restoringSession_, false, StoreField::restoringSession);
        queueStartupConnection();
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await refreshBootstrap();
    } catch (...) {
        failure = std::current_exception();
    }
    dismissNotice();
    // Shown after the dismissal above, because accountSessionExpired() may already have put up its
    // own notice while the bootstrap was loading.
    if (failure && failedWith(failure, GuardError::Kind::sessionExpired)) {
        showNotice(std::string(expiredText), noticeSeconds);
    } else if (failure) {
        // Refused credentials are the one failure here that empties the catalogue already on
        // screen; other failures leave the stored lines in place.
        if (failedWith(failure, GuardError::Kind::invalidCredentials)) {
            publish(bootstrap_, std::optional<Bootstrap>(), StoreField::bootstrap);
            publish(endpoints_, std::vector<NodeEndpoint>(), StoreField::endpoints);
        }
        if (!OperationFailure::isCancellation(failure)) showNotice(std::string(restoreFailedText), noticeSeconds);
        // Cached lines stay usable: only an account with nothing to show keeps trying in the background.
        if (!bootstrap_ && ControlAPI::isTransient(failure)) scheduleAccountRecovery();
        // Called after any failure other than an expired session; retryStartupCatalogue() decides
        // itself whether an automatic connection is still waiting.
        retryStartupCatalogue();
    }
    publish(restoringSession_, false, StoreField::restoringSession);
    queueStartupConnection();
}

// ---- Sign-in ----

rt::Awaitable<bool> GuardStore::login(std::string email, std::string password) {
    auto self = shared_from_this();
    // busy_ is shared with sync() and resumeAccountCatalogue(). No await lies between this test
    // and the publish below, so two coroutines on the store's executor cannot both get past it.
    if (busy_) co_return false;
    publish(busy_, true, StoreField::busy);
    const Uuid epoch = sessionEpoch_;
    // Each return after busy_ has been taken goes through this lambda; one that skipped it would
    // leave sign-in and sync blocked.
    auto end = [this](bool signedIn) {
        publish(busy_, false, StoreField::busy);
        queueStartupConnection();
        return signedIn;
    };
    if (!api_) co_return end(false);
    std::exception_ptr failure;
    try {
        // The tunnel of an expired session still runs under the old account: it goes before anyone signs in.
        if (mustStopExpiredTunnel_) {
            co_await tunnel_->stopRecovery();
            tunnel_->forgetPlan();
            // Cleared only once the stop has succeeded. If stopRecovery() throws, the flag stays
            // set, this sign-in fails and the next one tries the stop again.
            mustStopExpiredTunnel_ = false;
        }
        co_await api_->login(std::string(UnicodeText::trimmed(email)), std::move(password));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        showFailure(failure);
        co_return end(false);
    }
    // The session was ended while the request was under way, so its result no longer belongs to
    // the current state and is dropped without a message.
    if (sessionEpoch_ != epoch) co_return end(false);
    // finishLogin() reports load failures itself and returns nothing, so true from login() means
    // signed in, not that the catalogue has arrived.
    co_await finishLogin();
    co_return end(true);
}

// Makes up to three attempts: the first at once, the second 1 s after a passing failure, the third
// 3 s after the next. If that fails too, scheduleAccountRecovery() takes over. The caller must
// hold busy_ and release it afterwards.
rt::Awaitable<void> GuardStore::finishLogin() {
    auto self = shared_from_this();
    publish(accountCataloguePending_, true, StoreField::accountCataloguePending);
    const Uuid epoch = sessionEpoch_;
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        if (rt::isCancelled()) {
            failure = std::make_exception_ptr(rt::CancellationError());
        } else if (!api_) {
            publish(accountCataloguePending_, false, StoreField::accountCataloguePending);
            setError(std::nullopt);
            co_return;
        } else {
            try {
                const Uuid current = sessionEpoch_;
                Bootstrap loaded = co_await api_->bootstrap();
                // Keeps a reply fetched for a session that has since ended from reaching apply(),
                // which would publish it and write it to the vault.
                if (sessionEpoch_ != current) throw rt::CancellationError();
                co_await apply(std::move(loaded));
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure) {
                publish(accountCataloguePending_, false, StoreField::accountCataloguePending);
                setError(std::nullopt);
                co_return;
            }
        }
        // Ends silently and leaves the pending flag alone. When the epoch has changed,
        // accountSessionExpired() or logout() has already cleared it.
        if (OperationFailure::isCancellation(failure) || sessionEpoch_ != epoch) co_return;
        // A lasting failure would only repeat, so the pending flag is cleared, which also makes
        // resumeAccountCatalogue() do nothing.
        if (!ControlAPI::isTransient(failure)) {
            publish(accountCataloguePending_, false, StoreField::accountCataloguePending);
            showFailure(failure);
            co_return;
        }
        // The third attempt has failed. The pending flag stays set on purpose, as the recovery
        // task checks it before it resumes the load.
        if (attempt == 2) {
            showNotice(std::string(catalogueLaterText), noticeSeconds);
            scheduleAccountRecovery();
            co_return;
        }
        try {
            co_await rt::sleepFor(attempt == 0 ? std::chrono::seconds(1) : std::chrono::seconds(3));
        } catch (const rt::CancellationError&) {
            co_return;
        }
        // The session can also end during the sleep, and the next attempt must not load a
        // catalogue on behalf of the old one.
        if (sessionEpoch_ != epoch) co_return;
    }
}

// ---- Recovery of a catalogue that failed to load ----

void GuardStore::scheduleAccountRecovery() {
    publish(accountCataloguePending_, true, StoreField::accountCataloguePending);
    // Cancelling the earlier task first keeps a single recovery timer, however often this is
    // called.
    accountRecovery_.cancel();
    const Uuid epoch = sessionEpoch_;
    std::weak_ptr<GuardStore> weak = weak_from_this();
    // Only a weak pointer is held during the wait, so a sleeping recovery does not keep the store
    // alive.
    accountRecovery_ = rt::spawnIsolated(configuration_.main, [weak, epoch]() -> rt::Awaitable<void> {
        try {
            co_await rt::sleepFor(recoveryWait);
        } catch (const rt::CancellationError&) {
            co_return;
        }
        auto store = weak.lock();
        if (!store || store->sessionEpoch_ != epoch || !store->accountCataloguePending_) co_return;
        // Emptied before resumeAccountCatalogue(), which cancels this handle and would otherwise
        // cancel the very task that is running it.
        store->accountRecovery_ = {};
        if (store->busy_) {
            // Another operation holds busy_, so a new task with a full wait replaces this one
            // instead of a load running beside it.
            store->scheduleAccountRecovery();
        } else {
            co_await store->resumeAccountCatalogue();
        }
    });
}

rt::Awaitable<void> GuardStore::resumeAccountCatalogue() {
    auto self = shared_from_this();
    if (!accountCataloguePending_ || busy_) co_return;
    // The load starts now, so a timer still waiting is dropped; otherwise it could start a second
    // load after this one.
    accountRecovery_.cancel();
    accountRecovery_ = {};
    publish(busy_, true, StoreField::busy);
    co_await finishLogin();
    publish(busy_, false, StoreField::busy);
    queueStartupConnection();
}

// ---- Start-up retries for the automatic connection ----

void GuardStore::retryStartupCatalogue() {
    // Needs an automatic connection still pending and no earlier run; a set startupRetry_ handle
    // marks the run as used up.
    if (!savesPreferences_ || !autoConnect_ || !startupConnection_.pending || startupRetry_) return;
    const Uuid epoch = sessionEpoch_;
    std::weak_ptr<GuardStore> weak = weak_from_this();
    // The handle stays after the last wait, so the retries run once per session.
    startupRetry_ = rt::spawnIsolated(configuration_.main, [weak, epoch]() -> rt::Awaitable<void> {
        // The waits add up: tries come about 5, 15, 35 and 65 seconds after the start, plus the
        // time the syncs themselves take.
        for (const int seconds : {5, 10, 20, 30}) {
            try {
                co_await rt::sleepFor(std::chrono::seconds(seconds));
            } catch (const rt::CancellationError&) {
                co_return;
            }
            auto store = weak.lock();
            if (!store || store->sessionEpoch_ != epoch || !store->startupConnection_.pending) co_return;
            // apply() sets lastSync_ when a catalogue is adopted, so a value here means the
            // retries have done their work, whichever path loaded it.
            if (store->lastSync_ || !store->api_) co_return;
            bool session = false;
            try {
                session = co_await store->api_->hasSession();
            } catch (...) {
                co_return;
            }
            if (!session) co_return;
            // A busy store uses up this turn; the next try comes after the next, longer wait.
            if (store->busy_) continue;
            co_await store->sync(false);
            // Checked again because the sync suspended, and the preference or the pending
            // connection may have changed meanwhile.
            if (store->savesPreferences_ && store->autoConnect_ && store->startupConnection_.pending) {
                store->queueStartupConnection();
            }
        }
    });
}

// ---- The end of a session ----

rt::Awaitable<void> GuardStore::accountSessionExpired() {
    // Everything before updateCatalogue() runs without an await, so other work on the store's
    // executor never sees a half-ended session.
    auto self = shared_from_this();
    connectionTrace_.reset();
    traceOwner_.reset();
    // Coroutines keep a copy of the epoch and compare it after an await. Replacing it makes
    // sign-in, sync and recovery work begun under the old session stop before it publishes
    // anything.
    sessionEpoch_ = Uuid::random();
    connectionIntent_ = Uuid::random();
    connectionTask_.cancel();
    connectionTask_ = {};
    publish(connectionPreparing_, false, StoreField::connectionPreparing);
    accountRecovery_.cancel();
    accountRecovery_ = {};
    publish(accountCataloguePending_, false, StoreField::accountCataloguePending);
    startupConnection_.pending = false;
    startupRetry_.cancel();
    // Emptying the handle, not just cancelling it, is what lets retryStartupCatalogue() run again
    // in a later session.
    startupRetry_ = {};
    cancelUpdateWork();
    refreshTask_.cancel();
    activeProcessAccount_.reset();
    tunnel_->expirePlan();
    // The tunnel stays up (the user is never cut off by the service), but under no account: the next sign-in
    // stops it first, and a resume is refused until then.
    mustStopExpiredTunnel_ = tunnel_->phase() != TunnelPhase::disconnected;
    clearAccountPresentation();
    // Must follow clearAccountPresentation(), which ends by dismissing the notice.
    showNotice(std::string(expiredText), noticeSeconds);
    if (mustStopExpiredTunnel_) {
        try {
            // A failure is ignored because mustStopExpiredTunnel_ is already set, and the next
            // login() stops the tunnel whatever catalogue it holds.
            co_await tunnel_->updateCatalogue(std::nullopt);
        } catch (...) {
        }
    }
}

// Shared by expiry and sign-out. It does not touch the session epoch, the timers or the tunnel
// plan, which the callers deal with first.
void GuardStore::clearAccountPresentation() {
    clearTemporary();
    try {
        // A vault that cannot be written must not stop the rest of the account's data from leaving
        // the screen.
        SecureStore::write(std::nullopt, LocalTemporaryCatalog::vaultRecord, configuration_.api.vaultDirectory);
    } catch (...) {
    }
    publish(notifications_, std::vector<GuardNotification>(), StoreField::notifications);
    publish(notificationPage_, std::int64_t{1}, StoreField::notificationPage);
    publish(notificationsHasMore_, false, StoreField::notificationsHasMore);
    publish(notificationsLoading_, false, StoreField::notificationsLoading);
    publish(accountMessage_, std::optional<std::string>(), StoreField::accountMessage);
    publish(diagnosticDraft_, std::optional<DiagnosticDraft>(), StoreField::diagnosticDraft);
    publish(diagnosticReceipt_, std::optional<DiagnosticReceipt>(), StoreField::diagnosticReceipt);
    publish(diagnosticHistory_, std::vector<DiagnosticReceipt>(), StoreField::diagnosticHistory);
    publish(lastSync_, std::optional<Date>(), StoreField::lastSync);
    publish(processUsageError_, std::optional<std::string>(), StoreField::processUsageError);
    publish(bootstrap_, std::optional<Bootstrap>(), StoreField::bootstrap);
    publish(endpoints_, std::vector<NodeEndpoint>(), StoreField::endpoints);
    setSelection(std::nullopt);
    usageEpoch_ = Uuid::random();
    publish(usage_, std::optional<ClientUsagePage>(), StoreField::usage);
    publish(usageError_, std::optional<std::string>(), StoreField::usageError);
    publish(usageLoading_, false, StoreField::usageLoading);
    publish(probing_, std::set<std::string>(), StoreField::probing);
    publish(measuringAll_, false, StoreField::measuringAll);
    publish(latencies_, std::map<std::string, double>(), StoreField::latencies);
    publish(failedProbes_, std::set<std::string>(), StoreField::failedProbes);
    dismissNotice();
    if (auto directory = storageDirectory()) {
        std::error_code ignored;
        // The error_code overload reports problems without throwing, and a file that does not
        // exist is no error.
        std::filesystem::remove(*directory / legacyTunnelFile, ignored);
    }
}

// The order matters: background work ends first, then the tunnel, then the service's session, and
// the account's data goes last.
rt::Awaitable<void> GuardStore::logout() {
    auto self = shared_from_this();
    accountRecovery_.cancel();
    accountRecovery_ = {};
    publish(accountCataloguePending_, false, StoreField::accountCataloguePending);
    cancelUpdateWork();
    startupConnection_.pending = false;
    startupRetry_.cancel();
    startupRetry_ = {};
    // Without a client only the recovery, update and start-up work above is cancelled.
    if (!api_) co_return;
    connectionTask_.cancel();
    connectionTask_ = {};
    publish(connectionPreparing_, false, StoreField::connectionPreparing);
    connectionTrace_.reset();
    traceOwner_.reset();
    // Replaced before the first await, so work already under way cannot bring the account back
    // while sign-out waits.
    sessionEpoch_ = Uuid::random();
    connectionIntent_ = Uuid::random();
    bool stopped = true;
    try {
        co_await tunnel_->stopRecovery();
    } catch (...) {
        stopped = false;
    }
    // If the stop is not confirmed, sign-out ends here with the account's data and the service
    // session kept, so the user can try again.
    if (!stopped) {
        setError(std::string(stopUnconfirmedText));
        co_return;
    }
    // Runs while the active account is still set and before api_->logout() ends the session.
    co_await flushProcessUsage();
    activeProcessAccount_.reset();
    tunnel_->forgetPlan();
    refreshTask_.cancel();
    bool confirmed = true;
    try {
        co_await api_->logout();
    } catch (...) {
        // A failed request changes only the message; the sign-out on this Mac is completed all the
        // same.
        confirmed = false;
    }
    if (!confirmed) setError(std::string(logoutUnconfirmedText));
    // The tunnel was stopped above, so the next sign-in has nothing left to stop.
    mustStopExpiredTunnel_ = false;
    clearAccountPresentation();
}

// ---- A vault that cannot be read ----

void GuardStore::resetLocalLogin() {
    if (busy_ || !localCredentialsUnavailable_) return;
    // The new client is built in a local first. If the reset or the construction throws, api_ and
    // localCredentialsUnavailable_ are unchanged and the reset can be tried again.
    std::shared_ptr<StoreAPI> fresh;
    try {
        SecureStore::reset(configuration_.api.vaultDirectory);
        fresh = makeAccountAPI();
    } catch (...) {
        setError(std::string(resetFailedText));
        return;
    }
    api_ = std::move(fresh);
    publish(restoringSession_, false, StoreField::restoringSession);
    publish(bootstrap_, std::optional<Bootstrap>(), StoreField::bootstrap);
    publish(endpoints_, std::vector<NodeEndpoint>(), StoreField::endpoints);
    publish(localCredentialsUnavailable_, false, StoreField::localCredentialsUnavailable);
    setError(std::nullopt);
    showNotice(std::string(resetDoneText), noticeSeconds);
}

}  // namespace tovek
