// The self-check's run over the real store and tunnel controller: every finding of the checks, the passes per
// capture mode, and what each run sends the core.

#include <gtest/gtest.h>

#include "GuardDomain/Trace/TraceCause.hpp"
#include "MacApp/Checklist/ChecklistRig.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "MacSupport/Errors/MacError.hpp"

namespace tovek::checklisttest {
namespace {

using controllertest::failing;

// Runs the error through the same classifier that names causes elsewhere, so expected codes
// needn't be spelled out by hand.
std::string summaryOf(const std::exception_ptr& error) { return TraceCause::classify(error).cause.summary(); }

// The text summary a run must give: the id, the coexistence report, the failed check first with its code,
// then the other rows in order; `entered` checks carry their duration (the clock stands still: 0ms).
std::string expectedLog(const ConnectionChecklist& checklist, const std::set<MacCheck>& entered) {
    // States and codes are taken from the checklist itself, so the comparison tests layout, order
    // and durations; the states are asserted separately by the callers.
    std::string text = "check=" + checklist.checkID().string() + "\n";
    if (checklist.coexistence()) text += checklist.coexistence()->report() + "\n";
    // A run that failed at the core check lists core first, then the others in their usual order
    // without repeating it.
    std::vector<MacCheck> order;
    if (checklist.failedCheck()) order.push_back(*checklist.failedCheck());
    for (MacCheck check : allChecks())
        if (check != checklist.failedCheck()) order.push_back(check);
    for (MacCheck check : order) {
        const auto& row = checklist.rows().at(check);
        text += "检查 · " + std::string(title(check)) + "：" + row.state;
        // Rows that were skipped have no duration, and the code follows the duration on the failed
        // row only.
        if (entered.contains(check)) text += " 0ms";
        if (check == checklist.failedCheck() && checklist.failureCode()) text += " " + *checklist.failureCode();
        text += "\n";
    }
    return text;
}

// One way for a run to end: `arrange` prepares the rig, and the rest is the exact outcome
// expected.
struct FindingCase {
    const char* name;
    std::function<void(ChecklistRig&)> arrange;
    MacCheck failed;
    CheckFinding row;
    // Kept apart from the row's cause: a thrown error gives a code while its row has no cause, and
    // some findings have neither.
    std::optional<std::string> code;
    // Zero for both counts means that the run ended before it asked the core for a round.
    std::size_t begins = 0;
    std::size_t ends = 0;
};

const std::string skippedRepair;
// The advice expected when a check ends with an error and not with a finding that has advice of
// its own.
const std::string genericRepair = "检查当前授权、网络与守护状态后复查。";

// The lambdas run long after this function has returned, so they capture its locals by value.
// Cases follow the order of the checks, and each breaks one condition on an otherwise working rig.
std::vector<FindingCase> findingCases() {
    const std::string cloud = "Cloudflare：DNS 应答有效";
    const std::string google = "Google：DNS 应答有效";
    const auto timeout = std::make_exception_ptr(MacError::timeout());
    const auto endError = std::make_exception_ptr(MacError::system("CORE_OPERATION_FAILED_DIAGNOSTIC_CLOSED"));
    return {
        {"restoring session",
         [](ChecklistRig& r) {
             r.signIn();
             // The session is complete apart from this flag, so restoring must win over an account
             // that looks usable.
             GuardStoreInspector(*r.store).setRestoringSession(true);
         },
         MacCheck::account,
         {"等待账号恢复", "客户端正在恢复本机登录会话。", "等待账号同步完成后点「重新检查」。", {}},
         {}},
        {"signed out",
         [](ChecklistRig&) {},
         MacCheck::account,
         {"未就绪", "当前 GUI 没有可用的登录会话。", "请登录并同步订阅，再回到此页复查。",
          CheckCause::sessionUnavailable},
         "sessionUnavailable"},
        {"no line, both modes off",
         [](ChecklistRig& r) {
             // Two conditions fail here, no line and no capture mode, and the missing line has to
             // be the one reported.
             GuardStoreInspector(*r.store).signIn("user@example.com");
             r.bench.run(r.store->setConnectionModes(false, false));
         },
         MacCheck::selection,
         {"未就绪", "所选线路不在当前可用订阅中。", "刷新订阅，再手动选择一条可连接的线路。",
          CheckCause::nodeUnavailable},
         "nodeUnavailable"},
        {"both modes off",
         [](ChecklistRig& r) { r.signIn(false, false); },
         MacCheck::selection,
         {"未就绪", "两种接管方式均已关闭。", "回到「连接」页，开启「TUN 模式」或「系统代理模式」，再返回复查。",
          CheckCause::modesDisabled},
         "modesDisabled"},
        {"no physical network",
         [](ChecklistRig& r) {
             r.signIn();
             // Replaces the whole fingerprint with the text that stands for no usable interface.
             r.physical = "unavailable/unavailable";
         },
         MacCheck::network,
         {"未验证", "系统没有返回可识别的物理默认接口。", "连接 Wi-Fi 或以太网，检查其他 VPN 是否占用默认路由。",
          CheckCause::noPhysicalPath},
         "noPhysicalPath"},
        {"TovekCore missing while connected",
         [](ChecklistRig& r) {
             r.connect();
             // Removed only after connecting, so the guard is up and the missing helper is what
             // stops the run.
             std::filesystem::remove(r.bundle / "Contents/Helpers/TovekCore");
         },
         MacCheck::core,
         {"失败", "应用包内缺少可执行的 TovekCore。", "从「应用程序」打开完整的托维客户端，必要时重新安装。",
          CheckCause::helperMissing},
         "helperMissing"},
        {"guard off",
         [](ChecklistRig& r) { r.signIn(); },
         MacCheck::core,
         {"未连接",
          "已检查当前系统网络。此刻没有可供核验的活动守护。",
          "如需检查接管后的应用回包，请在连接页开启守护后复查。",
          {}},
         {}},
        {"previous guard stopping",
         [](ChecklistRig& r) {
             r.connect();
             // The hold must be in place before the stop, otherwise the disconnect could complete
             // and the phase would move on.
             r.bench.core->holdDisconnect = true;
             r.bench.run(r.store->tunnel()->stopRecovery());
             ASSERT_EQ(r.store->tunnel()->phase(), TunnelPhase::disconnecting);
         },
         MacCheck::core,
         {"待复查", "正在释放上一条守护连接。", "等待断开完成后重新检查。", CheckCause::busy},
         "busy"},
        {"core without identity",
         [](ChecklistRig& r) {
             r.connect();
             // A process id is present here, yet 1 must not be accepted as the core's identity.
             r.pid = 1;
         },
         MacCheck::core,
         {"未验证", "Core 没有返回当前进程身份。", "重新启动完整客户端后复查。", CheckCause::missingCoreIdentity},
         "missingCoreIdentity"},
        {"core status times out",
         [timeout](ChecklistRig& r) {
             r.connect();
             // Only status requests made at the core check fail, so connecting and the checks
             // before it behave normally.
             r.statusDuring[MacCheck::core] = failing(timeout);
         },
         MacCheck::core,
         {"未验证", userText(timeout), genericRepair, {}},
         summaryOf(timeout)},
        {"status carries an error",
         [](ChecklistRig& r) {
             r.connect();
             // The reply itself arrives and carries a valid process id, so the core check passes
             // and the error surfaces one step later, at the line.
             r.statusError = "CORE_OPERATION_FAILED_PROBE_TIMEOUT";
         },
         MacCheck::line,
         {"失败",
          MacError::system("CORE_OPERATION_FAILED_PROBE_TIMEOUT").errorDescription(),
          "核对节点凭据、订阅和网络权限，再重新连接。",
          {}},
         {}},
        {"line recovering",
         [](ChecklistRig& r) {
             r.connect();
             r.corePhase = RuntimePhase::recovering;
             // The failure name must appear inside the finding's text.
             r.lastFailure = "PROBE_TIMEOUT";
         },
         MacCheck::line,
         {"未就绪", "线路正在恢复（PROBE_TIMEOUT）。", "等待当前线路恢复，或在节点页选择可用线路后复查。", {}},
         {}},
        {"core stopped",
         [](ChecklistRig& r) {
             r.connect();
             r.corePhase = RuntimePhase::stopped;
         },
         MacCheck::line,
         {"未就绪", "Core 尚未建立可用线路。", "等待当前线路恢复，或在节点页选择可用线路后复查。", {}},
         {}},
        {"core in another routing mode",
         [](ChecklistRig& r) {
             r.connect();
             // The store stays in rules mode, so the reply contradicts what the user chose.
             r.coreMode = "global";
         },
         MacCheck::line,
         {"未验证", "Core 的当前账号归属、实际线路或分流模式与界面选择不一致。",
          "停止守护，确认所选账号、线路和模式，再重新检查。", CheckCause::activeGuardMismatch},
         "activeGuardMismatch"},
        {"utun of another name",
         [](ChecklistRig& r) {
             r.connect();
             r.utun = "tun0";
             // Listing tun0 as a real interface leaves its name as the only reason to reject it.
             r.interfaces.insert("tun0");
         },
         MacCheck::capture,
         {"未验证", "Core 的 utun 在系统接口表中不可见。", "停止守护后重新连接，按提示允许后台组件。",
          CheckCause::utunMissing},
         "utunMissing"},
        {"utun not in the interface table",
         [](ChecklistRig& r) {
             r.connect();
             // The reverse: the name has the right form, but the interface table answers 0 for it.
             r.utun = "utun9";
         },
         MacCheck::capture,
         {"未验证", "Core 的 utun 在系统接口表中不可见。", "停止守护后重新连接，按提示允许后台组件。",
          CheckCause::utunMissing},
         "utunMissing"},
        {"proxy settings unreadable",
         [](ChecklistRig& r) {
             r.connect();
             // The guard uses TUN alone, and the capture check still needs the proxy settings to
             // rule out a proxy.
             r.proxyReadable = false;
         },
         MacCheck::capture,
         {"无法验证", "系统代理选择尚未解析，或当前权限无法确认其归属。", "核对自动代理和例外设置后复查。", {}},
         {}},
        {"system proxy set beside a TUN-only guard",
         [](ChecklistRig& r) {
             r.connect();
             // The guard reports no proxy port, so a system that sends traffic to 18080
             // contradicts it.
             r.systemProxy = 18080;
         },
         MacCheck::capture,
         {"失败", "系统对诊断目标的代理选择与 Core 的监听端口或接管模式不一致。",
          "查看「其他网络接管」的逐目标结果，并核对系统代理、自动代理与例外列表。", CheckCause::proxyMismatch},
         "proxyMismatch"},
        {"a route beside the utun",
         [](ChecklistRig& r) {
             r.connect();
             // One stray destination is enough to fail the check, though the others still use
             // utun5.
             r.tools->routes["8.8.8.8"] = "tun9";
         },
         MacCheck::routing,
         {"失败", "IPv4、IPv6 或 DNS 目标的实际路由未指向本次 utun。",
          "查看实际承载目标的接口，并核对 TUN 与系统路由后复查。", CheckCause::routeMismatch},
         "routeMismatch"},
        {"route tool fails",
         [](ChecklistRig& r) {
             r.connect();
             // The tool's exit status 2 has to come out as the route error named below, not as a
             // route mismatch.
             r.tools->routeFails = true;
         },
         MacCheck::routing,
         {"未验证",
          userText(std::make_exception_ptr(MacError::system("DIAGNOSTIC_ROUTE_UNAVAILABLE"))),
          genericRepair,
          {}},
         summaryOf(std::make_exception_ptr(MacError::system("DIAGNOSTIC_ROUTE_UNAVAILABLE")))},
        {"resolv.conf edited",
         [](ChecklistRig& r) {
             r.connect();
             // Differs from the servers written by the rig's constructor, while routes stay
             // correct.
             r.writeResolvers({"192.168.1.1"});
         },
         MacCheck::routing,
         {"未验证", "系统默认 DNS 与当前模式的接管配置不一致。",
          "检查活动网络服务的 DNS 或其他 DNS 配置，重新连接后复查。", CheckCause::resolverMismatch},
         "resolverMismatch"},
        {"lookup without an address",
         [](ChecklistRig& r) {
             r.connect();
             r.tools->lookupAnswers = false;
         },
         MacCheck::routing,
         {"未验证", "系统解析器没有为两个测试域名返回有效地址。",
          "检查系统 DNS、网络登录页及自定义 DNS 配置，再重新连接。", CheckCause::lookupFailed},
         "lookupFailed"},
        {"begin fails",
         [timeout](ChecklistRig& r) {
             r.connect();
             // No round was opened, so none may be closed: one begin and no end.
             r.beginOutcome = failing(timeout);
         },
         MacCheck::request,
         {"未验证", userText(timeout), genericRepair, {}},
         summaryOf(timeout),
         1,
         0},
        {"begin from another core process",
         [](ChecklistRig& r) {
             r.connect();
             // This begin did succeed, so the round must be closed even though its reply is
             // rejected: one begin and one end.
             r.beginPID = 777;
         },
         MacCheck::request,
         {"已失效", "准备请求时守护或线路已改变。", "等待线路稳定后重新检查。", {}},
         {},
         1,
         1},
        {"system proxy changed during the requests",
         [](ChecklistRig& r) {
             r.connect();
             // Goes from no proxy to 9999 during the first fetch, after the capture check has
             // passed. Only a second reading after the requests can catch it.
             r.onFetch = [&r] { r.systemProxy = 9999; };
         },
         MacCheck::request,
         {"已失效", "请求期间系统的代理选择发生变化。", "确认系统代理与当前守护一致后复查。", {}},
         {},
         1,
         1},
        {"DNS changed during the requests",
         [](ChecklistRig& r) {
             r.connect();
             // The same idea for resolv.conf: the routing check has passed, and the comparison has
             // to be repeated once the requests are done.
             r.onFetch = [&r] { r.writeResolvers({"9.9.9.9"}); };
         },
         MacCheck::request,
         {"已失效", "请求完成时路由或 DNS 与本次 utun 已不一致。", "恢复当前守护的网络设置后复查。", {}},
         {},
         1,
         1},
        {"scope changed between the requests",
         [](ChecklistRig& r) {
             r.connect();
             // Changing the mode alters what the run is about, so it ends as cancelled and not as
             // a failure. The open round is still closed.
             r.onFetch = [&r] { r.store->setMode(RoutingMode::global); };
         },
         MacCheck::request,
         {"已取消", "本轮检查已中止。", "可重新开始检查。", {}},
         summaryOf(std::make_exception_ptr(rt::CancellationError{})),
         1,
         1},
        {"end reply with an error code",
         [endError](ChecklistRig& r) {
             r.connect();
             CoreReply failed = r.statusReply();
             // The first end gets this error reply and a second end follows, which the rig answers
             // normally; hence two ends.
             failed.error = "CORE_OPERATION_FAILED_DIAGNOSTIC_CLOSED";
             r.endOutcomes.push_back({failed, nullptr, false});
         },
         MacCheck::request,
         {"未验证", userText(endError), genericRepair, {}},
         summaryOf(endError),
         1,
         2},
        {"end reply from another utun",
         [](ChecklistRig& r) {
             r.connect();
             CoreReply moved = r.statusReply();
             // The end itself was accepted, so it isn't repeated; the reply is rejected because
             // utun6 is not the tunnel the run began with.
             moved.utunName = "utun6";
             r.endOutcomes.push_back({moved, nullptr, false});
         },
         MacCheck::request,
         {"已失效", "请求期间活动线路、Core 或网络发生变化。", "等待守护稳定后重新检查。", {}},
         {},
         1,
         1},
        {"no socket in the end reply",
         [cloud, google](ChecklistRig& r) {
             r.connect();
             // Both resolvers answer and the probes report their sockets, but the core lists none,
             // so no answer can be tied to the selected line.
             r.coreSockets = false;
         },
         MacCheck::request,
         {"未验证", cloud + "，未匹配所选线路的回包\n" + google + "，未匹配所选线路的回包",
          "核对目标代理与路由选择，等待线路稳定后复查。", CheckCause::responseUnverified},
         "responseUnverified",
         1,
         1},
        {"no resolver answered",
         [](ChecklistRig& r) {
             r.connect();
             // The core still lists its sockets, which must not make up for requests without an
             // answer.
             r.answers = false;
         },
         MacCheck::request,
         {"请求失败", "Cloudflare：请求超时\nGoogle：请求超时",
          "检查网络登录页、系统时间和所选节点，再次测试两个目标。", CheckCause::requestFailed},
         "requestFailed",
         1,
         1},
    };
}

// GoogleTest prints parameters through this; without it a failure would show the raw bytes of the
// struct.
void PrintTo(const FindingCase& c, std::ostream* out) { *out << c.name; }

class Findings : public ::testing::TestWithParam<FindingCase> {};

// The case acts on a new rig before the run starts; everything after finish() reads the settled
// result.
TEST_P(Findings, EndTheRunAtTheirCheckWithTheRowsSummaryCodeLogAndCoreRequests) {
    const FindingCase& c = GetParam();
    ChecklistRig rig;
    c.arrange(rig);
    rig.checklist->start(rig.store);
    rig.finish();
    const auto& checklist = *rig.checklist;
    ASSERT_FALSE(checklist.running());
    // Stops here on a mismatch, since the later expectations compare each row with this check.
    ASSERT_EQ(checklist.failedCheck(), c.failed);
    EXPECT_EQ(checklist.rows().at(c.failed), c.row);
    EXPECT_EQ(checklist.failureCode(), c.code);
    const bool cancelled = c.row.state == "已取消";
    EXPECT_EQ(checklist.summary(), cancelled ? "检查已取消。" : "检查停在「" + std::string(title(c.failed)) + "」。");
    std::set<MacCheck> entered;
    for (MacCheck check : allChecks()) {
        ASSERT_TRUE(checklist.rows().contains(check)) << title(check);
        const auto& row = checklist.rows().at(check);
        // Relies on the enum order being the run order: earlier checks must have passed, and later
        // ones must name the check that blocked them.
        if (check < c.failed) {
            // Coexistence reports what it observed in its own words, not as a pass.
            if (check != MacCheck::coexistence) {
                EXPECT_EQ(row.state, "通过") << title(check);
            }
            entered.insert(check);
        } else if (check > c.failed) {
            EXPECT_EQ(row, (CheckFinding{"未执行", "需先完成「" + std::string(title(c.failed)) + "」。", "", {}}))
                << title(check);
        }
    }
    // The failed check did start, so its log line carries a duration; the skipped ones after it
    // don't.
    entered.insert(c.failed);
    // Together with the loop above, this holds only if coexistence comes before even the account
    // check, so a signed-out user gets its report too.
    EXPECT_EQ(checklist.rows().at(MacCheck::coexistence).state, "未见外部接管");
    EXPECT_TRUE(checklist.coexistence().has_value());
    EXPECT_EQ(checklist.logSummary(), expectedLog(checklist, entered));
    // A failed run leaves no live result behind and stops watching the network path.
    EXPECT_FALSE(checklist.live().has_value());
    EXPECT_FALSE(checklist.watchingPath());
    EXPECT_EQ(rig.count(Command::beginDiagnostic), c.begins);
    EXPECT_EQ(rig.count(Command::endDiagnostic), c.ends);
    for (const auto& request : rig.diagnosticRequests()) {
        // Ties every diagnostic request to this run, status requests included.
        EXPECT_EQ(request.diagnosticID, checklist.checkID());
        if (request.command != Command::status) {
            // Begin and end are identified by the run id alone.
            EXPECT_FALSE(request.nodeID.has_value());
            EXPECT_FALSE(request.accountSession.has_value());
        }
    }
    // A run that was not cancelled hands its summary to the store's draft.
    if (!cancelled && rig.store->processAccountKey()) {
        // Without an account key no draft is expected, so the signed-out case skips this.
        ASSERT_TRUE(rig.store->diagnosticDraft().has_value());
    } else if (cancelled) {
        EXPECT_FALSE(rig.store->diagnosticDraft().has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Checks, Findings, ::testing::ValuesIn(findingCases()), [](const auto& info) {
    std::string name;
    // GoogleTest names can't contain spaces or punctuation: "resolv.conf edited" becomes
    // "resolv_conf_edited". The cast is needed because isalnum is undefined for negative char
    // values.
    for (char c : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

// A capture mode and the texts of its successful run. The name becomes the test name unchanged, so
// it must be a plain identifier.
struct PassCase {
    const char* name;
    bool tun;
    bool proxy;
    std::string summary;
    std::string requestLines;
};

void PrintTo(const PassCase& c, std::ostream* out) { *out << c.name; }

class Passes : public ::testing::TestWithParam<PassCase> {};

// With untouched defaults the whole run must succeed in each mode, using exactly one round.
TEST_P(Passes, VerifyTheRequestThroughTheCaptureAndCloseOneRound) {
    const PassCase& c = GetParam();
    ChecklistRig rig;
    rig.connect(c.tun, c.proxy);
    rig.checklist->start(rig.store);
    rig.finish();
    const auto& checklist = *rig.checklist;
    // The message is evaluated only when the assertion fails, so the empty optional is not
    // dereferenced on a pass.
    ASSERT_FALSE(checklist.failedCheck().has_value()) << checklist.rows().at(*checklist.failedCheck()).detail;
    EXPECT_EQ(checklist.summary(), c.summary);
    std::set<MacCheck> entered;
    for (MacCheck check : allChecks()) {
        const auto& row = checklist.rows().at(check);
        if (check == MacCheck::coexistence) {
            EXPECT_EQ(row.state, "未见外部接管");
        } else if (check == MacCheck::routing && !c.tun) {
            // A proxy-only guard doesn't own routes or DNS, so this row is filled in without
            // running the check. The `continue` keeps it out of `entered`, and so its log line has
            // no duration.
            EXPECT_EQ(row, (CheckFinding{"不适用", "仅开启系统代理，Core 未接管系统路由或 DNS。", "", {}}));
            continue;
        } else {
            EXPECT_EQ(row.state, "通过") << title(check);
        }
        entered.insert(check);
    }
    EXPECT_EQ(checklist.rows().at(MacCheck::request).detail, c.requestLines);
    // The matched answers count as the strongest statement about the line and replace the evidence
    // in the coexistence report.
    EXPECT_EQ(checklist.coexistence()->line, SelectedLineEvidence::appResponse);
    EXPECT_EQ(checklist.logSummary(), expectedLog(checklist, entered));
    // Unlike a failed run, a pass stays live and keeps watching the path, so that a later change
    // can be noticed.
    EXPECT_TRUE(checklist.live().has_value());
    EXPECT_TRUE(checklist.watchingPath());
    EXPECT_EQ(rig.count(Command::beginDiagnostic), 1u);
    EXPECT_EQ(rig.count(Command::endDiagnostic), 1u);
    ASSERT_TRUE(rig.store->diagnosticDraft().has_value());
    // The draft may hold more than the log, so only containment is checked.
    EXPECT_NE(rig.store->diagnosticDraft()->payload.find(checklist.logSummary()), std::string::npos);
}

// With both captures on, the summary names the system proxy, since that is where the requests were
// sent.
INSTANTIATE_TEST_SUITE_P(
    CaptureModes, Passes,
    ::testing::Values(PassCase{"tun", true, false, "本次检查通过，已验证应用请求经过TUN和当前线路。",
                               "Cloudflare：DNS 应答有效，已匹配代理回包\nGoogle：DNS 应答有效，已匹配代理回包"},
                      PassCase{"proxy", false, true, "本次检查通过，已验证应用请求经过系统代理和当前线路。",
                               "Cloudflare：DNS 应答有效，已匹配代理回包\nGoogle：DNS 应答有效，已匹配代理回包"},
                      PassCase{"both", true, true, "本次检查通过，已验证应用请求经过系统代理和当前线路。",
                               "Cloudflare：DNS 应答有效，已匹配代理回包\nGoogle：DNS 应答有效，已匹配代理回包"}),
    [](const auto& info) { return std::string(info.param.name); });

// The mirror is extra information: a skipped mirror changes the text but neither the pass nor the
// advice.
TEST(Capture, ShowsTheDesktopMirrorsOutcomeAsOneAddedLineInSystemProxyMode) {
    struct Row {
        std::optional<DesktopMirrorStatus> status;
        std::string added;
    };
    // The text without a mirror status; each row's addition begins with its own line break.
    const std::string base = "Core 的 utun 存在；系统为两个目标选择了本次 Core 的代理端口。";
    for (const Row& row : std::vector<Row>{
             {std::nullopt, ""},
             {DesktopMirrorStatus{"S", 1000, "mirrored", {}}, "\n桌面代理设置已同步到当前用户的 GNOME 设置。"},
             {DesktopMirrorStatus{"S", 1000, "skipped", "DESKTOP_SESSION_BUS_MISSING"},
              "\n桌面代理设置未同步（DESKTOP_SESSION_BUS_MISSING），由系统代理存储决定。"},
         }) {
        // A new rig per row, since the status must be in place before the run and a finished run
        // keeps its rows.
        ChecklistRig rig;
        rig.mirror = row.status;
        rig.connect(false, true);
        rig.checklist->start(rig.store);
        rig.finish();
        // Compares the whole finding, so a missing status must add nothing, not even an empty
        // line.
        EXPECT_EQ(rig.checklist->rows().at(MacCheck::capture), (CheckFinding{"通过", base + row.added, "", {}}));
        EXPECT_FALSE(rig.checklist->failedCheck().has_value());
    }
}

}  // namespace
}  // namespace tovek::checklisttest
