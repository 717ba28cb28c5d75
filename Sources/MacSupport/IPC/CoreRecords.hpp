#pragma once

// The records of the app-core socket: every exchange is one CoreRequest from the application answered by one
// CoreReply from the core, each the JSON body of one frame (FrameCodec). Keys are the field names; absent
// optionals are left out, and an absent key or null leaves them absent; a present field of the wrong type, a
// command outside the fourteen, or a reply without `status` fails the whole record; unknown keys are ignored.
//
//     CoreRequest request(CoreRequest::Command::select, plan, std::nullopt, lineID);
//     std::string body = json::encode(request);
//     CoreReply reply = json::decode<CoreReply>(text);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/object.hpp>

#include "GuardDomain/Plan/TunnelPlan.hpp"
#include "GuardDomain/Status/RuntimeStatus.hpp"
#include "GuardDomain/Trace/AttemptSnapshot.hpp"
#include "GuardDomain/Usage/ProcessUsage.hpp"
#include "MacSupport/IPC/DiagnosticResolver.hpp"
#include "MacSupport/IPC/SelectedLineEvidence.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Uuid.hpp"

namespace tovek {

// The payload of install: the release record the application verified and the downloaded archive. The release
// travels as the manifest's own JSON object, kept member for member (the update code reads it as the signed
// release record), so nothing of it is lost or reordered between the two programs.
struct MacInstallRequest {
    boost::json::object release;
    std::string archive;  // file-system path of the archive

    MacInstallRequest() = default;
    MacInstallRequest(boost::json::object release, const std::filesystem::path& archive)
        : release(std::move(release)), archive(archive.string()) {}

    friend bool operator==(const MacInstallRequest&, const MacInstallRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(MacInstallRequest, (), (release, archive))

struct CoreRequest {
    enum class Command {
        start,            // plan, rules, tunEnabled, systemProxyEnabled, accountSession
        status,           // in a diagnostic session: diagnosticID, nodeID, accountSession
        beginDiagnostic,  // diagnosticID, nodeID, accountSession
        endDiagnostic,    // diagnosticID, nodeID, accountSession
        stop,             // the application closes the channel after the reply
        disconnect,       // the application keeps the channel
        resume,
        catalogue,  // plan
        select,     // plan, nodeID
        suspend,
        wake,
        tun,           // tunEnabled
        install,       // update; only a core started for an update serves it
        commitUpdate,  // update mode only
    };
    BOOST_DESCRIBE_NESTED_ENUM(Command, start, status, beginDiagnostic, endDiagnostic, stop, disconnect, resume,
                               catalogue, select, suspend, wake, tun, install, commitUpdate)

    Command command = Command::status;
    std::optional<TunnelPlan> plan;
    std::optional<Bytes> rules;  // the China rule bundle file
    std::optional<std::string> nodeID;
    std::optional<MacInstallRequest> update;
    std::optional<Uuid> accountSession;
    std::optional<Uuid> attemptID;              // set by the core client
    std::optional<std::int64_t> traceRevision;  // set by the core client
    std::optional<Uuid> diagnosticID;
    std::optional<Uuid> processUsageAck;  // set by the core client
    std::optional<bool> tunEnabled;
    std::optional<bool> systemProxyEnabled;
    // A local test line's certificate that the core may trust for it. The application never sets it; a release
    // build refuses a request that carries it (admittedLocalFixture).
    std::optional<Bytes> localFixtureCertificate;

    CoreRequest() = default;
    explicit CoreRequest(Command command, std::optional<TunnelPlan> plan = std::nullopt,
                         std::optional<Bytes> rules = std::nullopt, std::optional<std::string> nodeID = std::nullopt,
                         std::optional<bool> tunEnabled = std::nullopt,
                         std::optional<bool> systemProxyEnabled = std::nullopt);

    // The wire string of a command (its case name).
    static std::string_view wireName(Command command) noexcept;

    friend bool operator==(const CoreRequest&, const CoreRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(CoreRequest, (),
                      (command, plan, rules, nodeID, update, accountSession, attemptID, traceRevision, diagnosticID,
                       processUsageAck, tunEnabled, systemProxyEnabled, localFixtureCertificate))

// Whether this build may trust a local fixture certificate: test and development builds only. A release build
// (the CMake option TOVEK_RELEASE) has no way to use one.
#ifdef TOVEK_RELEASE_BUILD
inline constexpr bool localFixturesCompiledIn = false;
#else
inline constexpr bool localFixturesCompiledIn = true;
#endif

// The fixture certificate the core may go on to check and trust for this request: none when the request carries
// none. A build without local fixtures refuses a request that carries one with MacError::invalid
// ("LOCAL_FIXTURE_ONLY"), before the core acts on anything in it. The second form takes the build's choice as an
// argument, so both are tested in one build.
std::optional<Bytes> admittedLocalFixture(const CoreRequest& request);
std::optional<Bytes> admittedLocalFixture(const CoreRequest& request, bool fixturesCompiledIn);

struct CoreReply {
    RuntimeStatus status;
    // Failure code of the command, absent on success: "CORE_OPERATION_FAILED_" or, for start,
    // "CORE_START_FAILED_" followed by an upper-case code.
    std::optional<std::string> error;
    std::optional<ProcessUsageSnapshot> processUsage;  // acknowledged by id in a later processUsageAck
    std::optional<bool> updatePrepared;
    std::optional<Uuid> accountSession;
    std::optional<AttemptSnapshot> attempt;
    std::optional<std::int64_t> diagnosticListenerPort;
    std::optional<SelectedLineEvidence> selectedLineEvidence;
    std::optional<std::vector<DiagnosticSocket>> diagnosticSockets;
    std::optional<std::string> utunName;
    std::optional<std::int32_t> coreProcessID;

    CoreReply() = default;
    explicit CoreReply(RuntimeStatus status, std::optional<std::string> error = std::nullopt,
                       std::optional<ProcessUsageSnapshot> processUsage = std::nullopt);

    friend bool operator==(const CoreReply&, const CoreReply&) = default;
};
BOOST_DESCRIBE_STRUCT(CoreReply, (),
                      (status, error, processUsage, updatePrepared, accountSession, attempt, diagnosticListenerPort,
                       selectedLineEvidence, diagnosticSockets, utunName, coreProcessID))

}  // namespace tovek
