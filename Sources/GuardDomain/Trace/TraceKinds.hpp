#pragma once

#include <boost/describe/enum.hpp>

namespace tovek {

// Which capture a connection attempt asked for.
enum class AttemptMode { tunOnly, proxyOnly, tunAndProxy, disabled };
BOOST_DESCRIBE_ENUM(AttemptMode, tunOnly, proxyOnly, tunAndProxy, disabled)

// The process that recorded an event: the application, or the privileged core.
enum class TraceLayer { app, core };
BOOST_DESCRIBE_ENUM(TraceLayer, app, core)

enum class TraceOutcome { ok, failed, timeout, cancelled, skipped, retry };
BOOST_DESCRIBE_ENUM(TraceOutcome, ok, failed, timeout, cancelled, skipped, retry)

// True for the outcomes that end a step badly: failed, timeout, cancelled.
constexpr bool isFailure(TraceOutcome outcome) noexcept {
    return outcome == TraceOutcome::failed || outcome == TraceOutcome::timeout || outcome == TraceOutcome::cancelled;
}

// Where a cause's number comes from:
//   posix                errno (Darwin numbering)
//   osStatus             a platform status
//   exit                 a tool's exit status
//   systemConfiguration  a system configuration error code
//   generic              a label, or a negative wait result as number
enum class TraceDomain { posix, dns, tls, osStatus, systemConfiguration, exit, url, cocoa, generic, httpProxy };
BOOST_DESCRIBE_ENUM(TraceDomain, posix, dns, tls, osStatus, systemConfiguration, exit, url, cocoa, generic, httpProxy)

// The steps of a connection attempt; the wire string of each is its name. The core names the step of a
// command after the command's wire string when a step of that name exists (else ipcRequest, and sleep for
// suspend), so the command names start, stop, beginDiagnostic, endDiagnostic, install, commitUpdate and
// suspend must never become step names.
enum class TraceStep {
    // application: core channel and privileged helper
    ipcWrite,
    ipcRead,
    authorizationCreate,
    authorizationRights,
    authorizedExec,
    administrator,
    developmentGate,
    serviceHelper,
    ipcListen,
    ipcAccept,
    ipcIdentity,
    ipcRequest,
    // commands of the core that carry their own step
    sleep,
    disconnect,
    status,
    resume,
    catalogue,
    select,
    wake,
    tun,
    peerDNS,
    // core: start, capture and restore
    networkLock,
    staleLease,
    physicalPath,
    configuration,
    utunOpen,
    proxyListener,
    engine,
    watchdog,
    cleanup,
    captureTUN,
    captureProxy,
    effectiveProxy,
    utunRead,
    physicalRecovery,
    dnsSnapshot,
    dnsApply,
    restoreProxy,
    restoreDNS,
    restoreRoute,
    addressV4,
    addressV6,
    routeAdd,
    utunSocket,
    utunControl,
    utunConnect,
    utunName,
    proxyCommit,
    proxyApply,
    // recovery runtime
    probe,
    captureMode,
    connected,
    health,
    retry,
    // application: tunnel controller
    startAccepted,
    connect,
    prepareRules,
    launchHelper,
};

// BOOST_DESCRIBE_ENUM takes at most 52 cases; the same description, written in two halves.
BOOST_DESCRIBE_ENUM_BEGIN(TraceStep)
BOOST_DESCRIBE_PP_FOR_EACH(BOOST_DESCRIBE_ENUM_ENTRY, TraceStep, ipcWrite, ipcRead, authorizationCreate,
                           authorizationRights, authorizedExec, administrator, developmentGate, serviceHelper,
                           ipcListen, ipcAccept, ipcIdentity, ipcRequest, sleep, disconnect, status, resume, catalogue,
                           select, wake, tun, peerDNS, networkLock, staleLease, physicalPath, configuration, utunOpen,
                           proxyListener, engine, watchdog)
BOOST_DESCRIBE_PP_FOR_EACH(BOOST_DESCRIBE_ENUM_ENTRY, TraceStep, cleanup, captureTUN, captureProxy, effectiveProxy,
                           utunRead, physicalRecovery, dnsSnapshot, dnsApply, restoreProxy, restoreDNS, restoreRoute,
                           addressV4, addressV6, routeAdd, utunSocket, utunControl, utunConnect, utunName, proxyCommit,
                           proxyApply, probe, captureMode, connected, health, retry, startAccepted, connect,
                           prepareRules, launchHelper)
BOOST_DESCRIBE_ENUM_END(TraceStep)

inline constexpr int traceStepCount = static_cast<int>(TraceStep::launchHelper) + 1;

}  // namespace tovek
