// The Debian package the build makes (the tovek_package target, TOVEK_PACKAGE_FILE): its files with their owners and
// modes as dpkg-deb lists them, its Depends, its maintainer scripts, and what it carries read after dpkg-deb -x into
// a root-owned folder: the bundle's Info.plist, the stripped and signed programs (the core's own identity check), the
// units in both places and the desktop entry.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GuardDomain/Build/MacBuild.hpp"
#include "Harness/Command.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Install/TrustedPath.hpp"
#include "MacSupport/Launch/CodeIdentity.hpp"
#include "MacSupport/Launch/PrivilegedService.hpp"
#include "MacSupport/Login/LoginItem.hpp"
#include "Platform/Encoding/PropertyList.hpp"
#include "Support/TemporaryDirectory.hpp"

using namespace tovek;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The leading slash goes for two reasons: listing() yields relative paths, so these strings can be
// its keys, and extracted() joins them to the extraction folder, where an absolute right-hand side
// would replace the folder instead of extending it.
const std::string bundle = std::string(layout::applicationBundle).substr(1);  // as the archive names it
const std::string units = std::string(layout::packageUnitDirectory).substr(1);
const std::string policy = "usr/share/polkit-1/actions/" + std::string(layout::launchAction) + ".policy";
const std::string desktopEntry = "usr/share/applications/" + std::string(MacBuild::bundleID) + ".desktop";

// Joins as plain text because the results are looked up as map keys: a slash at the seam of either
// argument would give a doubled one and match no entry.
std::string within(const std::string& folder, std::string_view name) { return folder + "/" + std::string(name); }

// A failed command is recorded as a test failure but its output is still returned, so callers may
// go on to parse empty or partial text.
std::string run(const std::vector<std::string>& argv) {
    const auto result = netns::runCommand(argv, {.timeout = 60s});
    EXPECT_TRUE(result.ok()) << result.describe();
    return result.out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        found.push_back(line);
    return found;
}

// One entry of dpkg-deb -c: "-rwxr-xr-x root/root 123 2026-01-01 00:00 ./opt/…".
struct Entry {
    std::string permissions;
    std::string owner;
};

// Keys are paths without "./" and without a directory's trailing slash, so "./opt/x/" is stored as
// "opt/x". The archive's root entry "./" shrinks to nothing and is left out.
std::map<std::string, Entry> listing() {
    std::map<std::string, Entry> entries;
    for (const std::string& line : lines(run({"dpkg-deb", "-c", TOVEK_PACKAGE_FILE}))) {
        std::istringstream fields(line);
        Entry entry;
        std::string size, date, time, path;
        fields >> entry.permissions >> entry.owner >> size >> date >> time;
        // The rest of the line is read whole, after skipping the padding, so a file name with
        // spaces stays in one piece.
        std::getline(fields >> std::ws, path);
        if (path.starts_with("./")) path = path.substr(2);
        if (path.ends_with('/')) path.pop_back();
        if (!path.empty()) entries[path] = entry;
    }
    return entries;
}

std::string readFile(const fs::path& path) { return netns::readTextFile(path.string()); }

// The line of `text` that starts with `key`.
std::string lineOf(const std::string& text, std::string_view key) {
    // The key must open the line, so "Exec=" does not pick up "TryExec=". The first match wins,
    // and no match gives an empty string.
    for (const std::string& line : lines(text)) {
        if (line.starts_with(key)) return line;
    }
    return {};
}

class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Extracted as the package manager lays it out: root's folders, so the core's checks of its own path hold.
        if (::geteuid() != 0) return;
        // Made once for the whole suite, since the tests only read it. Without root it stays null,
        // which SetUp turns into a skip.
        root_ = new testsupport::TemporaryDirectory("tv-package");
        fs::permissions(root_->path(), fs::perms(0755));
        run({"dpkg-deb", "-x", TOVEK_PACKAGE_FILE, root_->path().string()});
        // The control files land beside the extracted tree, so extracted("DEBIAN/postinst")
        // reaches them. They do not show up in listing(), which reads the archive and not this
        // folder.
        run({"dpkg-deb", "-e", TOVEK_PACKAGE_FILE, (root_->path() / "DEBIAN").string()});
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override {
        // Applies to the whole fixture, including the tests that only query the archive and never
        // touch the extracted folder.
        if (!root_) GTEST_SKIP() << "needs root: the package is extracted with its owners";
    }
    static fs::path extracted(const std::string& path) { return root_->path() / path; }

    static inline testsupport::TemporaryDirectory* root_ = nullptr;
};

}  // namespace

TEST_F(Package, HoldsTheBundleTheUnitsAndTheEntryAllRootsAndNoneWritableByOthers) {
    // Compared in both directions below: each path here must be packed with exactly this mode, and
    // each packed entry that is not a directory must be named here. Parent directories need no
    // row, as their mode is checked for all alike.
    std::map<std::string, std::string> expected{
        {within(bundle, layout::bundleInfo), "-rw-r--r--"},
        {within(bundle, layout::bundleApplication), "-rwxr-xr-x"},
        {within(bundle, layout::bundleCore), "-rwxr-xr-x"},
        {within(within(bundle, layout::bundleUnits), layout::brokerSocketUnit), "-rw-r--r--"},
        {within(within(bundle, layout::bundleUnits), layout::brokerServiceUnit), "-rw-r--r--"},
        {within(bundle, "Contents/Library/polkit-1/" + std::string(layout::launchAction) + ".policy"), "-rw-r--r--"},
        {within(units, layout::brokerSocketUnit), "-rw-r--r--"},
        {within(units, layout::brokerServiceUnit), "-rw-r--r--"},
        {policy, "-rw-r--r--"},
        {desktopEntry, "-rw-r--r--"},
    };
    // The bundle's resources as the build made them, whatever they are.
    for (const auto& file : fs::recursive_directory_iterator(TOVEK_BUNDLE_RESOURCES)) {
        const std::string name =
            within(within(bundle, layout::bundleResources), fs::relative(file.path(), TOVEK_BUNDLE_RESOURCES).string());
        // The mode is stated and not copied from the build tree, so a resource that is
        // group-writable there must still be packed as 0644.
        expected[name] = file.is_directory() ? "drwxr-xr-x" : "-rw-r--r--";
    }
    const auto entries = listing();
    for (const auto& [path, permissions] : expected) {
        SCOPED_TRACE(path);
        const auto found = entries.find(path);
        // Has to be an ASSERT, because the iterator is dereferenced on the next line.
        ASSERT_NE(found, entries.end()) << "not in the package";
        EXPECT_EQ(found->second.permissions, permissions);
    }
    for (const auto& [path, entry] : entries) {
        SCOPED_TRACE(path);
        EXPECT_EQ(entry.owner, "root/root");
        // The length is settled before single characters are read. Index 0 is the type, 1 to 3 the
        // owner's bits, 4 to 6 the group's and 7 to 9 the others', which puts the two write bits
        // at 5 and 8.
        ASSERT_EQ(entry.permissions.size(), 10u);
        EXPECT_EQ(entry.permissions[5], '-') << "writable by its group";
        EXPECT_EQ(entry.permissions[8], '-') << "writable by others";
        if (entry.permissions[0] == 'd') {
            EXPECT_EQ(entry.permissions, "drwxr-xr-x");
        } else {
            EXPECT_TRUE(expected.contains(path)) << "a file the installation does not lay out";
        }
    }
}

TEST_F(Package, DependsOnItsLibrariesAndOnWhatTheProgramsRunOrLoad) {
    const std::string depends = run({"dpkg-deb", "-f", TOVEK_PACKAGE_FILE, "Depends"});
    std::set<std::string> named;
    std::istringstream list(depends);
    for (std::string item; std::getline(list, item, ',');) {
        // Reduces an item to its bare name: " libc6 (>= N)" loses the leading space, then
        // everything from the next space on, leaving "libc6". Of alternatives written "a | b" only
        // the first is kept. The newline is a stop too, since it ends the last item.
        item.erase(0, item.find_first_not_of(' '));
        named.insert(item.substr(0, item.find_first_of(" \n")));
    }
    const std::vector<std::string> required{
        // run: ip, pkexec, systemctl, gsettings, the session bus; read: GNOME's proxy schemas, the CJK font
        "iproute2", "pkexec", "systemd", "libglib2.0-bin", "dbus-daemon", "gsettings-desktop-schemas", "fonts-noto-cjk",
        // linked, as dpkg-shlibdeps finds them
        "libc6", "libssl3", "libngtcp2-16", "libqt6gui6", "libqt6quick6", "libarchive13",
        // loaded by the QML engine for the application's imports, and the window system's plugin
        "qml6-module-qtquick", "qml6-module-qtquick-controls", "qml6-module-qtquick-layouts",
        "qml6-module-qtquick-shapes", "qml6-module-qtquick-templates", "qml6-module-qtquick-window", "qt6-qpa-plugins"};
    // Checks one direction only: further dependencies are accepted, and version bounds are not
    // compared.
    for (const std::string& package : required)
        EXPECT_TRUE(named.contains(package)) << package << " in " << depends;
}

TEST_F(Package, TheExtractedProgramsAreStrippedAndSignedAndTheCoreChecksItsOwnIdentity) {
    const fs::path installed = extracted(bundle);
    const fs::path core = installed / layout::bundleCore;
    // Called directly and not through run(), so that a failure prints both output streams. The
    // exit status and the opening words of the output must both be right.
    const auto check = netns::runCommand({core.string(), "--offline-helper-self-check"}, {.timeout = 30s});
    EXPECT_TRUE(check.ok()) << check.describe() << check.out << check.err;
    EXPECT_TRUE(check.out.starts_with("OFFLINE_HELPER_IDENTITY_PASSED")) << check.out;

    // What the updater asks of a bundle, and the broker path's condition: one trusted team for both programs.
    EXPECT_TRUE(codeid::deepCheck(installed));
    EXPECT_TRUE(PrivilegedService::persistentApprovalAvailable(core));
    const auto application = codeid::checkFile(installed / layout::bundleApplication);
    // Stops here when the check fails, before the signature's fields are read.
    ASSERT_TRUE(application.valid());
    EXPECT_EQ(application.signature.identifier, MacBuild::bundleID);
    for (const fs::path& program : {core, installed / layout::bundleApplication}) {
        SCOPED_TRACE(program.string());
        EXPECT_TRUE(layout::isRootControlled(program));
        const std::string sections = run({"readelf", "--section-headers", "--wide", program.string()});
        // The surrounding spaces make each needle a whole section name, so a longer name that
        // merely begins with ".symtab" does not count. --wide keeps a section's name and details
        // on one line.
        for (const char* debugging : {" .symtab ", " .debug_info "}) {
            EXPECT_EQ(sections.find(debugging), std::string::npos) << debugging << ": not stripped";
        }
    }
}

TEST_F(Package, ItsInfoPlistUnitsEntryAndScriptsSayWhatTheSystemReads) {
    const fs::path installed = extracted(bundle);
    const std::string infoText = readFile(installed / layout::bundleInfo);
    const plist::Value info = plist::read(asBytes(infoText), 1 << 16);
    // Points into `info`, which therefore has to outlive it. A root that is not a dictionary ends
    // the test at the next line.
    const auto* keys = info.get<plist::Value::Dictionary>();
    ASSERT_NE(keys, nullptr);
    const std::map<std::string, std::string> identity{
        {"CFBundleIdentifier", std::string(MacBuild::bundleID)},
        {"CFBundleExecutable", std::string(LoginItem::executableName)},
        {"CFBundleShortVersionString", std::string(MacBuild::version)},
        {"CFBundleVersion", std::to_string(MacBuild::code)},
    };
    for (const auto& [key, value] : identity) {
        const auto found = keys->find(key);
        ASSERT_NE(found, keys->end()) << key;
        // The value must be stored as a string: CFBundleVersion written as a plist integer would
        // fail here even with the right number.
        ASSERT_NE(found->second.get<std::string>(), nullptr) << key;
        EXPECT_EQ(*found->second.get<std::string>(), value) << key;
    }
    // The build tree's bundle carries the same one, for the about page of a program run from the build.
    EXPECT_EQ(readFile(TOVEK_BUILD_BUNDLE_INFO), infoText);

    for (std::string_view unit : {layout::brokerSocketUnit, layout::brokerServiceUnit}) {
        SCOPED_TRACE(std::string(unit));
        const std::string built = readFile(within(TOVEK_UNIT_FOLDER, unit));
        // Two empty texts would compare equal below, so the reference itself must have content
        // first.
        ASSERT_FALSE(built.empty());
        EXPECT_EQ(readFile(extracted(within(units, unit))), built);
        EXPECT_EQ(readFile(installed / layout::bundleUnits / std::string(unit)), built);
    }

    const std::string entry = readFile(extracted(desktopEntry));
    // Built with the installed bundle path, not the extracted one, because that is what the
    // packaged entry names. Only Exec is compared, so the menu and the login item start the
    // program with the same command.
    const std::string loginEntry = LoginItem::desktopEntry(layout::applicationBundle, LoginItem::executableName);
    EXPECT_EQ(lineOf(entry, "Name="), "Name=托维");
    EXPECT_EQ(lineOf(entry, "Exec="), lineOf(loginEntry, "Exec="));
    EXPECT_EQ(lineOf(entry, "Type="), "Type=Application");

    // The maintainer scripts: the package only lets systemd see its units; removing it takes the registration.
    const std::string postinst = readFile(extracted("DEBIAN/postinst"));
    const std::string prerm = readFile(extracted("DEBIAN/prerm"));
    EXPECT_NE(postinst.find("systemctl daemon-reload"), std::string::npos) << postinst;
    // The leading space limits the match to a separate word, as in "systemctl enable". The search
    // covers the whole script, so the word in a shell comment would fail as well.
    EXPECT_EQ(postinst.find(" enable"), std::string::npos) << postinst;
    EXPECT_NE(prerm.find("systemctl disable --now " + std::string(layout::brokerSocketUnit)), std::string::npos)
        << prerm;
    for (const char* script : {"DEBIAN/postinst", "DEBIAN/prerm"}) {
        // perms::all masks the status down to the nine read, write and execute bits, and just
        // those are compared with 0755.
        EXPECT_EQ(fs::status(extracted(script)).permissions() & fs::perms::all, fs::perms(0755)) << script;
    }
}
