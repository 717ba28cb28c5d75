// The login item's two documents and where they go (writing them as a test user is a sandbox test).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MacSupport/Login/LoginItem.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Encoding/PropertyList.hpp"

using namespace tovek;

TEST(LoginItem, TheAgentDocumentHoldsExactlyItsFourKeys) {
    const Bytes xml = LoginItem::document("/opt/tovek/托维.app", "TovekMac");
    const plist::Value read = plist::read(xml, 16'384);
    const plist::Value::Dictionary expected{
        {"Label", plist::Value::string("com.tovekvpn.native.mac.login")},
        {"ProgramArguments",
         plist::Value(plist::Value::Array{plist::Value::string("/opt/tovek/托维.app/Contents/MacOS/TovekMac")})},
        {"RunAtLoad", plist::Value::boolean(true)},
        {"ProcessType", plist::Value::string("Interactive")},
    };
    EXPECT_TRUE(plist::equal(read, expected));
    EXPECT_EQ(plist::formatOf(xml), plist::Format::xml);
}

TEST(LoginItem, TheAutostartEntryQuotesTheExecutableAsDesktopEntriesRequire) {
    struct Case {
        const char* bundle;
        const char* exec;  // the Exec line as written in the file
    };
    const std::vector<Case> cases{
        {"/opt/tovek/托维.app", R"(Exec="/opt/tovek/托维.app/Contents/MacOS/TovekMac")"},
        {"/home/a b/T.app", R"(Exec="/home/a b/T.app/Contents/MacOS/TovekMac")"},
        // ", `, $ and \ take a backslash inside the quotes; every backslash is then doubled for the string value.
        {R"(/x/"q"`$HOME`.app)", R"(Exec="/x/\\"q\\"\\`\\$HOME\\`.app/Contents/MacOS/TovekMac")"},
        {R"(/x/back\slash.app)", R"(Exec="/x/back\\\\slash.app/Contents/MacOS/TovekMac")"},
        {"/x/100%.app", R"(Exec="/x/100%%.app/Contents/MacOS/TovekMac")"},
        {"/x/tab\there.app", R"(Exec="/x/tab\there.app/Contents/MacOS/TovekMac")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        const std::string entry = LoginItem::desktopEntry(c.bundle, "TovekMac");
        EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
        EXPECT_NE(entry.find("\n" + std::string(c.exec) + "\n"), std::string::npos) << entry;
    }
}

TEST(LoginItem, RefusesBundlesOutsideTheRulesAndPlacesTheFiles) {
    for (const char* bundle : {"/opt/tovek/托维", "/opt/tovek/a\nb.app", "relative/托维.app", ""}) {
        EXPECT_EQ(fixtures::macErrorCode([&] { LoginItem::document(bundle, "TovekMac"); }), "LOGIN_ITEM_PATH")
            << bundle;
        EXPECT_EQ(fixtures::macErrorCode([&] { LoginItem::desktopEntry(bundle, "TovekMac"); }), "LOGIN_ITEM_PATH");
    }
    EXPECT_EQ(fixtures::macErrorCode([] { LoginItem::document("/opt/tovek/托维.app", "TovekCore"); }),
              "LOGIN_ITEM_PATH");

    EXPECT_EQ(LoginItem::agentFile("/home/u"), "/home/u/Library/LaunchAgents/com.tovekvpn.native.mac.login.plist");
    EXPECT_EQ(LoginItem::autostartFile("/home/u", ""),
              "/home/u/.config/autostart/com.tovekvpn.native.mac.login.desktop");
    EXPECT_EQ(LoginItem::autostartFile("/home/u", "/srv/cfg"),
              "/srv/cfg/autostart/com.tovekvpn.native.mac.login.desktop");
    // A relative XDG_CONFIG_HOME is not one.
    EXPECT_EQ(LoginItem::autostartFile("/home/u", "cfg"),
              "/home/u/.config/autostart/com.tovekvpn.native.mac.login.desktop");
}
