#pragma once

// The privacy, about and licence pages of the account tab: their texts, worked out here so that the QML pages
// only draw them. What they say of this build is made true of it: the resolver sentence names the addresses the
// core really uses (the installation settings), the rule-data sentence names the rule files' source as the build
// was configured with, and the credentials sentence says where the vault keeps the session and who can read it.
//
//     AboutViewModel about(InstallationSettings::loadAtStart());
//     // QML: about.privacy (blocks of {heading | paragraph}), about.version, about.notices
//
// The notices text is read each time it is asked for: "ThirdPartyNotices.txt" in the bundle's Contents/Resources
// (which the build writes, from the libraries both programs load), or the file a caller names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include "MacSupport/Settings/InstallationSettings.hpp"

namespace tovek {

// The rule data the build was configured with (the build settings TOVEK_GEO_SOURCE, TOVEK_GEO_OWN and
// TOVEK_GEO_LICENSE, and whether tovek_shipped_geo gave the application rule files).
struct RuleDataSource {
    std::string source;             // the upstream's name, for data of another party
    bool own = false;               // the rule files are our own data
    bool licenceInNotices = false;  // the notices file carries the data's licence text
    bool shipped = false;           // the bundle carries rule files

    static RuleDataSource ofBuild();
};

struct PageBlock {
    enum class Kind { heading, paragraph };
    Kind kind = Kind::paragraph;
    std::string text;
};

struct PrivacyContent {
    std::string eyebrow = "PRIVACY";
    std::string title = "把安全放在心上。";
    std::string subtitle = "只在确认服务身份后发送账户信息。";
    std::vector<PageBlock> blocks;

    static PrivacyContent of(const InstallationSettings& settings, const RuleDataSource& rules);
    // The second sentence of "分流与 DNS": the domestic resolver and the one reached through the line, each with
    // its service name (the settings' name key, or the default address's name) and the address the core uses.
    static std::string resolverSentence(const InstallationSettings& settings);
    static std::string ruleDataParagraph(const RuleDataSource& rules);

    // The sentences the tests keep true of this build.
    static constexpr std::string_view noPasswordSentence = "密码不保存在 App 内。";
    static constexpr std::string_view noHistorySentence = "解析服务能看到查询域名及连接来源；App 不保存查询历史。";
    // The default addresses' services.
    static constexpr std::string_view defaultDomesticAddress = "223.5.5.5";
    static constexpr std::string_view defaultDomesticName = "阿里公共 DNS";
    static constexpr std::string_view defaultProxiedAddress = "8.8.8.8";
    static constexpr std::string_view defaultProxiedName = "Google Public DNS";
    // A configured address without a name of its own.
    static constexpr std::string_view unnamedResolver = "所配置的公共解析服务";
};

struct AboutContent {
    std::string eyebrow = "TOVEK";
    std::string title = "安心相随。";
    std::string subtitle;  // "版本 " + the version
    std::vector<PageBlock> blocks;
    std::string licenceLink = "查看软件与数据说明";

    static AboutContent of(const std::optional<std::filesystem::path>& infoPlist, const RuleDataSource& rules);
    // "CFBundleShortVersionString" of the Info.plist when it is there and a text, else MacBuild::version.
    static std::string version(const std::optional<std::filesystem::path>& infoPlist);
};

struct LicenceContent {
    static constexpr std::string_view unreadable = "许可文件无法读取。";
    // The file's whole content when it reads as UTF-8, else "许可文件无法读取。" (also without a file).
    static std::string text(const std::optional<std::filesystem::path>& source);
    // The bundle's "Contents/Resources/ThirdPartyNotices.txt" and "Contents/Info.plist" of the running program.
    static std::filesystem::path bundleNotices();
    static std::filesystem::path bundleInfo();
};

class AboutViewModel : public QObject {
    Q_OBJECT
    // {eyebrow, title, subtitle, blocks: [{heading: bool, text}]}.
    Q_PROPERTY(QVariantMap privacy READ privacy CONSTANT)
    // The same, with licenceLink.
    Q_PROPERTY(QVariantMap about READ about CONSTANT)
    // The notices file to show; empty: the bundle's.
    Q_PROPERTY(QString noticesSource READ noticesSource WRITE setNoticesSource NOTIFY noticesChanged)
    Q_PROPERTY(QString notices READ notices NOTIFY noticesChanged)

public:
    explicit AboutViewModel(InstallationSettings settings, QObject* parent = nullptr);

    QVariantMap privacy() const;
    QVariantMap about() const;
    QString noticesSource() const { return noticesSource_; }
    void setNoticesSource(const QString& source);
    // Read again each time.
    QString notices() const;

    // Where the version is read from; the bundle's Info.plist unless a test names another file.
    void setInfoPlist(std::optional<std::filesystem::path> file) { infoPlist_ = std::move(file); }

Q_SIGNALS:
    void noticesChanged();

private:
    InstallationSettings settings_;
    QString noticesSource_;
    std::optional<std::filesystem::path> infoPlist_;
};

}  // namespace tovek
