/*
 * Builds the Chinese texts of three pages from the installation settings, the build's rule-data
 * macros and files of the running bundle, and hands them to QML as maps and strings. The content
 * types work without Qt and return blocks in display order; pageMap then turns those blocks into
 * what QML reads. File problems never leave this code as exceptions: the version falls back to the
 * compiled one and the notices to a fixed sentence. The view model fixes its Info.plist path on
 * construction, while the texts are worked out anew on each call.
 */
#include "MacApp/Tabs/AboutPages.hpp"

#include <fstream>
#include <iterator>

#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "MacApp/Controller/ApplicationController.hpp"
#include "MacApp/Tabs/TabText.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Encoding/PropertyList.hpp"

// The build settings of the rule data (Sources/MacApp/CMakeLists.txt).
#ifndef TOVEK_GEO_SOURCE
#define TOVEK_GEO_SOURCE ""
#endif
#ifndef TOVEK_GEO_OWN
// With none of these settings defined, the rule data counts as another party's, without a named
// source, a licence text or shipped files.
#define TOVEK_GEO_OWN 0
#endif
#ifndef TOVEK_GEO_LICENSE
#define TOVEK_GEO_LICENSE 0
#endif
#ifndef TOVEK_GEO_SHIPPED
#define TOVEK_GEO_SHIPPED 0
#endif

namespace tovek {

namespace {

constexpr std::size_t infoPlistLimit = 1 << 20;

PageBlock heading(std::string text) { return {PageBlock::Kind::heading, std::move(text)}; }
PageBlock paragraph(std::string text) { return {PageBlock::Kind::paragraph, std::move(text)}; }

std::string resolverName(const std::optional<std::string>& configured, const std::string& address,
                         std::string_view defaultAddress, std::string_view defaultName) {
    if (configured && !configured->empty()) return *configured;
    if (address == defaultAddress) return std::string(defaultName);
    return std::string(PrivacyContent::unnamedResolver);
}

// The whole file, or nothing when it cannot be read (a folder in its place included).
std::optional<std::string> readWhole(const std::filesystem::path& file) {
    // The error_code form reports a missing or unreachable path as false instead of throwing
    // outside the try block.
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        std::string bytes{std::istreambuf_iterator<char>(in), {}};
        if (in.bad()) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        // An exception while reading, running out of memory included, counts as unreadable, and
        // the partial bytes are dropped.
        return std::nullopt;
    }
}

// The keys are the contract with the QML pages, so renaming one here means renaming it there.
// Block order is kept, and a block that is not a heading is drawn as a paragraph.
QVariantMap pageMap(const std::string& eyebrow, const std::string& title, const std::string& subtitle,
                    const std::vector<PageBlock>& blocks) {
    QVariantList list;
    for (const auto& block : blocks)
        list.append(QVariantMap{{"heading", block.kind == PageBlock::Kind::heading}, {"text", qText(block.text)}});
    return {{"eyebrow", qText(eyebrow)}, {"title", qText(title)}, {"subtitle", qText(subtitle)}, {"blocks", list}};
}

}  // namespace

RuleDataSource RuleDataSource::ofBuild() {
    return {TOVEK_GEO_SOURCE, TOVEK_GEO_OWN != 0, TOVEK_GEO_LICENSE != 0, TOVEK_GEO_SHIPPED != 0};
}

// ---- Privacy ----

std::string PrivacyContent::resolverSentence(const InstallationSettings& settings) {
    // With several domestic resolvers only the first is named. An empty list must take the
    // default, as front() on an empty vector is undefined.
    const std::string domestic = settings.domesticIPv4Resolvers.empty() ? std::string(defaultDomesticAddress)
                                                                        : settings.domesticIPv4Resolvers.front();
    const std::string& proxied = settings.proxiedResolverAddress;
    return "国内域名由" +
           resolverName(settings.domesticResolverName, domestic, defaultDomesticAddress, defaultDomesticName) + "（" +
           domestic + "）解析，其余域名经 VPN 由" +
           resolverName(settings.proxiedResolverName, proxied, defaultProxiedAddress, defaultProxiedName) + "（" +
           proxied + "）解析。";
}

std::string PrivacyContent::ruleDataParagraph(const RuleDataSource& rules) {
    // The phrase is completed differently in each branch below. Own data ignores source and
    // licence; for other data an empty source comes next, since the last sentence needs a name.
    // Source "X", shipped and without a licence, gives "GEO 数据来自随 App 提供并由服务端更新的 X 及其上游" and ends
    // by saying that no licence text is attached.
    const std::string where = rules.shipped ? "随 App 提供并由服务端更新" : "由服务端提供";
    if (rules.own) return "GEO 数据为我方自有数据，" + where + "。";
    if (rules.source.empty()) return "GEO 数据" + where + "，不属于我方原创数据；本版本未附带其来源与许可说明。";
    return "GEO 数据来自" + where + "的 " + rules.source + " 及其上游，不属于我方原创数据；" +
           (rules.licenceInNotices ? "来源与许可见软件与数据来源。" : "本版本未附带其许可文本。");
}

// Only the resolver sentence and the rule-data paragraph depend on the arguments. The cipher,
// folder, file names and permissions under "设备安全" are literal text that nothing here reads from
// the vault, so a change to the storage has to be repeated here. The string_view constants are
// turned into strings because they cannot be joined to one with + directly.
PrivacyContent PrivacyContent::of(const InstallationSettings& settings, const RuleDataSource& rules) {
    PrivacyContent content;
    content.blocks = {
        heading("账户与用量"),
        paragraph(
            "邮箱用于登录验证，用量记录用于计算额度与费用，登录安全记录用于保护账户。客服信息用于处理你提交的问题。"),
        heading("分流与 DNS"),
        paragraph("智能分流根据国内域名与 IP 规则选择直连，其余流量默认经过 VPN。" + resolverSentence(settings) +
                  std::string(noHistorySentence) + "全局守护使用代理路径。"),
        heading("规则数据"),
        paragraph(ruleDataParagraph(rules)),
        heading("设备安全"),
        paragraph(
            "登录会话与线路凭据以 AES-256-GCM 加密，保存在本机用户数据目录 ~/.local/share/TovekNativeMac 的 "
            "credentials-v1 中，密钥 key.bin 存放在同一目录；" +
            std::string(noPasswordSentence) +
            "这些文件只由 0700 / 0600 权限与属主检查保护，你的用户账户和 root 都能读取。线路凭据仅用于建立连接。"),
    };
    return content;
}

// ---- About ----

std::string AboutContent::version(const std::optional<std::filesystem::path>& infoPlist) {
    // Each failed step, from no path to a value of another type, falls through to the compiled
    // version at the end.
    if (infoPlist) {
        if (auto bytes = readWhole(*infoPlist)) {
            try {
                auto value = plist::read(toBytes(*bytes), infoPlistLimit);
                if (auto* dictionary = value.get<plist::Value::Dictionary>()) {
                    auto found = dictionary->find("CFBundleShortVersionString");
                    if (found != dictionary->end()) {
                        // A text value is returned as it stands, even an empty one.
                        if (auto* text = found->second.get<std::string>()) return *text;
                    }
                }
            } catch (const std::exception&) {
                // An unreadable Info.plist shows the build's version.
            }
        }
    }
    return std::string(MacBuild::version);
}

AboutContent AboutContent::of(const std::optional<std::filesystem::path>& infoPlist, const RuleDataSource& rules) {
    AboutContent content;
    content.subtitle = "版本 " + version(infoPlist);
    std::string rulesSentence;
    // Own data is tested first, so the licence flag matters only for data of another party.
    if (rules.own) {
        rulesSentence = "国内分流使用的规则数据为我方自有数据。";
    } else if (rules.licenceInNotices) {
        rulesSentence = "国内分流使用的第三方规则数据保留其来源与许可说明。";
    } else {
        rulesSentence = "国内分流使用的第三方规则数据由服务端提供，本版本未附带其许可文本。";
    }
    content.blocks = {
        paragraph("由托维自主开发界面、账户业务、连接引擎与 Linux "
                  "桌面平台接入层，构建于软件与数据来源所列的开源运行库之上。"),
        heading("软件与数据来源"),
        paragraph(
            "本版本由托维自己的代码和 Qt、Boost、OpenSSL 等开源运行库构建（完整清单、版本与许可见软件与数据来源），"
            "不含其他方的客户端或 VPN 核心。" +
            rulesSentence),
    };
    return content;
}

// ---- Licence ----

std::string LicenceContent::text(const std::optional<std::filesystem::path>& source) {
    if (!source) return std::string(unreadable);
    auto bytes = readWhole(*source);
    // The check covers the whole file: one malformed sequence replaces all of the text, so no
    // partly garbled licence is shown.
    if (!bytes || !UnicodeText::isWellFormed(*bytes)) return std::string(unreadable);
    return *bytes;
}

std::filesystem::path LicenceContent::bundleNotices() {
    std::error_code error;
    // /proc/self/exe names the running executable whatever the working directory or argv[0]. If
    // the link cannot be read, the error_code form yields an empty path instead of throwing, and
    // the result is then built from that.
    return bundleOfProgram(std::filesystem::read_symlink("/proc/self/exe", error)) / "Contents" / "Resources" /
           "ThirdPartyNotices.txt";
}

std::filesystem::path LicenceContent::bundleInfo() {
    std::error_code error;
    return bundleOfProgram(std::filesystem::read_symlink("/proc/self/exe", error)) / "Contents" / "Info.plist";
}

// ---- AboutViewModel ----

AboutViewModel::AboutViewModel(InstallationSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), infoPlist_(LicenceContent::bundleInfo()) {}

QVariantMap AboutViewModel::privacy() const {
    auto content = PrivacyContent::of(settings_, RuleDataSource::ofBuild());
    return pageMap(content.eyebrow, content.title, content.subtitle, content.blocks);
}

// The property is CONSTANT and setInfoPlist emits no signal, so another file has to be set before
// QML first reads this page.
QVariantMap AboutViewModel::about() const {
    auto content = AboutContent::of(infoPlist_, RuleDataSource::ofBuild());
    auto page = pageMap(content.eyebrow, content.title, content.subtitle, content.blocks);
    page.insert("licenceLink", qText(content.licenceLink));
    return page;
}

void AboutViewModel::setNoticesSource(const QString& source) {
    // Setting the same path again emits nothing, so it does not make QML reread a file whose
    // content has changed.
    if (source == noticesSource_) return;
    noticesSource_ = source;
    Q_EMIT noticesChanged();
}

QString AboutViewModel::notices() const {
    // The bundle's path is worked out at each call and not stored, so noticesSource stays empty
    // while the default is in use.
    const std::filesystem::path file = noticesSource_.isEmpty() ? LicenceContent::bundleNotices()
                                                                : std::filesystem::path(noticesSource_.toStdString());
    return qText(LicenceContent::text(file));
}

}  // namespace tovek
