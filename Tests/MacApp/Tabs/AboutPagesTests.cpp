// The privacy, about and licence pages: the sentences that must stay true of this build (the resolvers the core
// uses, where credentials are kept, the rule data's source), the version's fallback and the notices file read
// exactly or refused.

#include <gtest/gtest.h>

#include <fstream>

#include "GuardDomain/Build/MacBuild.hpp"
#include "MacApp/Tabs/AboutPages.hpp"
#include "Platform/Bytes.hpp"
#include "Support/TemporaryDirectory.hpp"

using namespace tovek;

namespace {

// The tests compare the pages' wording with whole expected sentences, or search a page's joined
// blocks for phrases that must or must not appear. Settings, plist and notices fixtures go through
// the static content functions first; for the version and the notices the AboutViewModel is then
// asked too, so the text the page receives is checked as well. A file that cannot be used has a
// defined result: the version falls back to the build's, and the notices become one fixed failure
// sentence.
std::string joined(const std::vector<PageBlock>& blocks) {
    std::string text;
    // The newline after each block keeps a phrase from matching across the end of one block and
    // the start of the next.
    for (const auto& block : blocks)
        text += block.text + "\n";
    return text;
}

// Returning the path lets a table row create its file in place. Binary mode keeps the bytes as
// given, and the temporary stream has closed the file by the time the path is returned.
std::filesystem::path written(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

}  // namespace

TEST(AboutPages, TheResolverSentenceNamesTheAddressesOfTheInstallationSettings) {
    struct Case {
        std::string json;
        std::string sentence;
    };
    const std::vector<Case> cases{
        {"{}", "国内域名由阿里公共 DNS（223.5.5.5）解析，其余域名经 VPN 由Google Public DNS（8.8.8.8）解析。"},
        // A changed address without a name of its own never keeps the default's name.
        {R"({"domesticIPv4Resolvers":["119.29.29.29","223.5.5.5"],"proxiedResolverAddress":"1.1.1.1"})",
         "国内域名由所配置的公共解析服务（119.29.29.29）解析，其余域名经 VPN 由所配置的公共解析服务（1.1.1.1）解析。"},
        {R"({"proxiedResolverAddress":"1.1.1.1","proxiedResolverName":"Cloudflare DNS",)"
         R"("domesticIPv4Resolvers":["119.29.29.29","223.5.5.5"],"domesticResolverName":"腾讯 DNSPod"})",
         "国内域名由腾讯 DNSPod（119.29.29.29）解析，其余域名经 VPN 由Cloudflare DNS（1.1.1.1）解析。"},
    };
    for (const auto& c : cases) {
        auto settings = InstallationSettings::decode(toBytes(c.json));
        EXPECT_EQ(PrivacyContent::resolverSentence(settings), c.sentence) << c.json;
        // The page itself must carry the sentence, not just the function that builds it.
        EXPECT_NE(joined(PrivacyContent::of(settings, {}).blocks).find(c.sentence), std::string::npos);
    }
}

TEST(AboutPages, PrivacyAndAboutSayWhereCredentialsLiveAndPromiseNoKeychainBackupOrPlatformOnlyBuild) {
    const auto privacy = joined(PrivacyContent::of(InstallationSettings{}, RuleDataSource::ofBuild()).blocks);
    const auto about = joined(AboutContent::of(std::nullopt, RuleDataSource::ofBuild()).blocks);
    // The forbidden phrases are looked for on both pages, whereas the storage facts further down
    // are required of the privacy page only.
    for (const auto* claim : {"钥匙串", "设备备份", "设备数据保护", "Apple"}) {
        EXPECT_EQ(privacy.find(claim), std::string::npos) << claim;
        EXPECT_EQ(about.find(claim), std::string::npos) << claim;
    }
    for (const auto* fact : {"credentials-v1", "key.bin", "AES-256-GCM", "0700 / 0600", "root 都能读取",
                             "密码不保存在 App 内。", "App 不保存查询历史。"})
        EXPECT_NE(privacy.find(fact), std::string::npos) << fact;
    EXPECT_NE(about.find("开源运行库"), std::string::npos);
    // The about page names open-source runtime libraries, so a sentence denying open-source parts
    // would contradict it.
    EXPECT_EQ(about.find("不含其他方的客户端或 VPN 核心或开源"), std::string::npos);
}

TEST(AboutPages, TheRuleDataSentenceFollowsTheBuildSettings) {
    struct Case {
        RuleDataSource rules;
        std::string paragraph;
    };
    // The first two rows differ only in the third flag, which swaps the pointer to the licence
    // page for a statement that no licence text is included. With an empty source name the
    // sentence names no source.
    const std::vector<Case> cases{
        {{"MetaCubeX/meta-rules-dat", false, true, false},
         "GEO 数据来自由服务端提供的 MetaCubeX/meta-rules-dat "
         "及其上游，不属于我方原创数据；来源与许可见软件与数据来源。"},
        {{"MetaCubeX/meta-rules-dat", false, false, false},
         "GEO 数据来自由服务端提供的 MetaCubeX/meta-rules-dat 及其上游，不属于我方原创数据；本版本未附带其许可文本。"},
        {{"", true, false, true}, "GEO 数据为我方自有数据，随 App 提供并由服务端更新。"},
        {{"", false, false, false}, "GEO 数据由服务端提供，不属于我方原创数据；本版本未附带其来源与许可说明。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrivacyContent::ruleDataParagraph(c.rules), c.paragraph);
    // This build ships no rule files.
    EXPECT_FALSE(RuleDataSource::ofBuild().shipped);
}

TEST(AboutPages, TheVersionComesFromTheInfoPlistWhenItHoldsATextElseFromTheBuild) {
    testsupport::TemporaryDirectory scratch;
    // The value is inserted as raw XML, so a row can choose the element's type as well as its
    // content.
    auto plist = [&](std::string_view name, std::string_view value) {
        return written(scratch.path() / name,
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleShortVersionString</key>" +
                           std::string(value) + "</dict></plist>\n");
    };
    struct Case {
        std::optional<std::filesystem::path> file;
        std::string version;
    };
    // The integer row is a well-formed plist whose version key exists but holds no string, so it
    // falls back just as the missing and the cut-off file do.
    const std::vector<Case> cases{
        {std::nullopt, std::string(MacBuild::version)},
        {scratch.path() / "missing.plist", std::string(MacBuild::version)},
        {plist("text.plist", "<string>1.4.2</string>"), "1.4.2"},
        {plist("number.plist", "<integer>142</integer>"), std::string(MacBuild::version)},
        {written(scratch.path() / "broken.plist", "<plist><dict><key>"), std::string(MacBuild::version)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AboutContent::version(c.file), c.version);
        EXPECT_EQ(AboutContent::of(c.file, {}).subtitle, "版本 " + c.version);
    }
    // The build tree's bundle carries the Info.plist the build made, as the package does: a program run from the
    // build reads its version there.
    ASSERT_TRUE(std::filesystem::exists(LicenceContent::bundleInfo()));
    // version() gives this same text when there is no file at all, so the comparison says
    // something about the bundle only after the existence check above.
    EXPECT_EQ(AboutContent::version(LicenceContent::bundleInfo()), std::string(MacBuild::version));
    AboutViewModel about{InstallationSettings{}};
    EXPECT_EQ(about.about().value("subtitle").toString().toStdString(), "版本 " + std::string(MacBuild::version));
    // The path can change on a live model: the next about() reads the new file. text.plist was
    // written while the table above was built.
    about.setInfoPlist(scratch.path() / "text.plist");
    EXPECT_EQ(about.about().value("subtitle").toString().toStdString(), "版本 1.4.2");
}

TEST(AboutPages, TheNoticesTextIsTheFileExactlyOrUnreadable) {
    testsupport::TemporaryDirectory scratch;
    // Blank lines in a row, a 5000-character line, a tab and a final newline would each reveal
    // trimming, collapsing or a length limit.
    const std::string text = "第一行\n\n\n" + std::string(5000, 'x') + "\n\t尾\n";
    struct Case {
        std::optional<std::filesystem::path> file;
        std::string shown;
    };
    // An empty file is valid and shows as empty text, not as a failure. The two bad encodings
    // break UTF-8 differently: \xe9 announces a three-byte character but a newline follows, and
    // \xe8\xae is such a character missing its last byte.
    const std::vector<Case> cases{
        {written(scratch.path() / "good.txt", text), text},
        {written(scratch.path() / "empty.txt", ""), ""},
        {written(scratch.path() / "latin1.txt", "caf\xe9\n"), "许可文件无法读取。"},
        {written(scratch.path() / "cut.txt", "\xe8\xae"), "许可文件无法读取。"},
        {scratch.path() / "missing.txt", "许可文件无法读取。"},
        {scratch.path(), "许可文件无法读取。"},  // a folder
        {std::nullopt, "许可文件无法读取。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LicenceContent::text(c.file), c.shown) << (c.file ? c.file->string() : "none");
    AboutViewModel about{InstallationSettings{}};
    // This path goes through QString and back, which loses nothing for valid UTF-8, so the text
    // must still equal the file exactly.
    about.setNoticesSource(QString::fromStdString((scratch.path() / "good.txt").string()));
    EXPECT_EQ(about.notices().toStdString(), text);
}
