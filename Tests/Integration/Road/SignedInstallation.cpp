/*
 * Puts a signed application bundle into a sandbox, makes its broker look registered with systemd,
 * and runs that broker on a listening socket. Either install or installPackage fills the bundle,
 * and bindDriver can then lay the test driver over the application under the application's
 * identifier. registerBroker and registerPackagedBroker write the unit files and a stub systemctl
 * that answers for them; the packaged variant reads what installPackage extracted into the scratch
 * folder, so it must come later. startBroker opens the socket that ensureBroker hands to each
 * broker it spawns. Failed tools and missing units are thrown as HarnessError.
 */
#include "Road/SignedInstallation.hpp"

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "CNative/CoreSocket.h"
#include "CodeSigning.hpp"

namespace tovek::road {

namespace fs = std::filesystem;

// Only the address of `mac` is kept, so the namespace must outlive this object. The other
// constructor leaves it unset, and ensureBroker then passes -1 as the namespace.
SignedInstallation::SignedInstallation(netns::Sandbox& sandbox, const netns::Namespace& mac, fs::path scratch)
    : sandbox_(sandbox), mac_(&mac), scratch_(std::move(scratch)) {}

SignedInstallation::SignedInstallation(netns::Sandbox& sandbox, fs::path scratch)
    : sandbox_(sandbox), scratch_(std::move(scratch)) {}

SignedInstallation::~SignedInstallation() {
    if (listener_ >= 0) ::close(listener_);
}

void SignedInstallation::install(const std::string& core, const std::string& driver,
                                 const std::optional<std::string>& shippedApplication) {
    // Stripping comes before signing because it rewrites the file, and a signature over the
    // earlier bytes would no longer match.
    const std::string strippedCore = strip(core, "TovekCore");
    const std::string strippedDriver = strip(driver, "driver");
    for (const char* folder : {"/Contents/MacOS", "/Contents/Helpers"}) {
        fs::create_directories(sandbox_.hostPath(bundle + folder));
    }
    sign(strippedCore, sandbox_.hostPath(installedCore), "com.tovekvpn.native.core");
    // Without a shipped application the driver itself fills its place, so the bundle has an
    // executable there either way.
    sign(shippedApplication ? strip(*shippedApplication, "TovekMac") : strippedDriver,
         sandbox_.hostPath(installedApplication), fixtures::appIdentifier);
#ifdef TOVEK_BUNDLE_RESOURCES
    // The application's resources as a package ships them (the woodcuts).
    fs::copy(TOVEK_BUNDLE_RESOURCES, sandbox_.hostPath(bundle + "/" + std::string(layout::bundleResources)),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
#endif
    for (const auto& entry : fs::recursive_directory_iterator(sandbox_.hostPath(bundle))) {
        fs::permissions(entry.path(), fs::perms(0755));
    }
    // The recursive iterator does not visit the folder it starts from, so the bundle's root gets
    // its mode separately.
    fs::permissions(sandbox_.hostPath(bundle), fs::perms(0755));
    bindDriver(strippedDriver);
}

void SignedInstallation::installPackage(const std::string& package, const std::optional<std::string>& driver) {
    const fs::path extracted = scratch_ / "package";
    fs::create_directories(extracted);
    const auto result = netns::runCommand({"dpkg-deb", "-x", package, extracted.string()});
    if (!result.ok()) throw netns::HarnessError(result.describe());
    fs::create_directories(sandbox_.hostPath(bundle));
    // substr(1) drops the leading slash: joining "/tmp/package" with "/opt/app" would give
    // "/opt/app" and lose the extraction folder, while "opt/app" gives "/tmp/package/opt/app".
    fs::copy(extracted / bundle.substr(1), sandbox_.hostPath(bundle),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    if (driver) bindDriver(strip(*driver, "driver"));
}

void SignedInstallation::bindDriver(const std::string& strippedDriver) {
    // The driver's own executable, signed as the application, over the installed one.
    const fs::path signedDriver = scratch_ / "application";
    sign(strippedDriver, signedDriver, fixtures::appIdentifier);
    std::ifstream in(signedDriver, std::ios::binary);
    sandbox_.addStub({.path = installedApplication,
                      .contents = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                      .mode = 0755});
}

// The result is named after `name`, as is the stripped file it is made from, so a second call with
// the same name replaces the first copy.
fs::path SignedInstallation::signedCopy(const std::string& program, const std::string& name,
                                        const std::string& identifier) const {
    const fs::path out = scratch_ / (name + ".signed");
    sign(strip(program, name), out, identifier);
    return out;
}

namespace {

// systemctl for a machine where the socket is enabled and both units are in `units`.
std::string systemctlAnswering(std::string_view units) {
    return "#!/bin/sh\n"
           "case \"$1\" in\n"
           "  show) unit=$4; echo \"FragmentPath=" +
           std::string(units) +
           "/$unit\" ;;\n"
           "  is-enabled) unit=$2 ;;\n"
           "  *) exit 1 ;;\n"
           "esac\n"
           "case \"$unit\" in\n"
           "  " +
           std::string(layout::brokerSocketUnit) +
           ") state=enabled ;;\n"
           "  " +
           std::string(layout::brokerServiceUnit) +
           ") state=static ;;\n"
           "  *) exit 1 ;;\n"
           "esac\n"
           "[ \"$1\" = show ] && echo \"UnitFileState=$state\" || echo $state\n";
}

constexpr std::string_view desktopEntries = "/usr/share/applications";

}  // namespace

const std::string& SignedInstallation::systemctlStub() {
    static const std::string stub = systemctlAnswering(layout::unitDirectory);
    return stub;
}

std::vector<std::string> SignedInstallation::packageFolders() {
    return {std::string(layout::packageUnitDirectory), std::string(desktopEntries)};
}

// Needs installPackage first: the folders are read from its extraction, and the directory iterator
// throws if one is missing.
void SignedInstallation::registerPackagedBroker() {
    const fs::path extracted = scratch_ / "package";
    sandbox_.addStub({.path = std::string(layout::systemctl),
                      .contents = systemctlAnswering(layout::packageUnitDirectory),
                      .mode = 0755});
    for (const std::string_view folder : {layout::packageUnitDirectory, desktopEntries}) {
        for (const auto& entry : fs::directory_iterator(extracted / folder.substr(1))) {
            std::ifstream in(entry.path(), std::ios::binary);
            sandbox_.writeFile(std::string(folder) + "/" + entry.path().filename().string(),
                               std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        }
    }
}

void SignedInstallation::registerBroker(const std::string& unitFolder) {
    sandbox_.addStub({.path = std::string(layout::systemctl), .contents = systemctlStub(), .mode = 0755});
    for (std::string_view unit : {layout::brokerSocketUnit, layout::brokerServiceUnit}) {
        std::ifstream in(unitFolder + "/" + std::string(unit));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that can't be opened reads as empty text, so this catches a missing unit as well
        // as an empty one.
        if (text.empty()) throw netns::HarnessError("no unit " + std::string(unit) + " in the build");
        sandbox_.writeFile(std::string(layout::unitDirectory) + "/" + std::string(unit), text);
    }
}

std::string SignedInstallation::strip(const std::string& program, const std::string& name) const {
    const std::string out = (scratch_ / (name + ".stripped")).string();
    const auto result = netns::runCommand({"strip", "-o", out, program});
    if (!result.ok()) throw netns::HarnessError(result.describe());
    return out;
}

void SignedInstallation::sign(const fs::path& input, const fs::path& output, const std::string& identifier) {
    // A leftover output is removed first; it is no error if there is none.
    fs::remove(output);
    if (fixtures::sign(input, output, fixtures::testTeam, identifier) != 0) {
        throw netns::HarnessError("tovek-codesign failed for " + output.string());
    }
}

void SignedInstallation::startBroker() {
    const std::string socket(layout::brokerSocket);
    // A socket file left by an earlier run would make the bind fail, so it goes first.
    fs::remove(sandbox_.hostPath(socket));
    std::thread([&] {
        // A thread may enter another mount namespace only if it shares no filesystem state with
        // other threads, hence the unshare. The descriptor belongs to the whole process and
        // outlives the thread, while the socket's path lies in the sandbox's own mounts.
        if (::unshare(CLONE_FS) == 0 && ::setns(sandbox_.mountNsFd(), CLONE_NEWNS) == 0) {
            listener_ = tv_listen(socket.c_str());
        }
    }).join();
    if (listener_ < 0) throw netns::HarnessError("cannot listen on " + socket);
    fs::permissions(sandbox_.hostPath(socket), fs::perms(layout::brokerSocketMode));
    ensureBroker();
}

// Does nothing while the broker runs, and otherwise spawns a new one on the same listener, so the
// socket's path stays valid across restarts. startBroker must have opened the listener before.
void SignedInstallation::ensureBroker() {
    if (broker_ && broker_->running()) return;
    broker_ = &sandbox_.spawn({.argv = {installedCore, "--launch-broker"},
                               .netnsFd = mac_ ? mac_->fd() : -1,
                               .environment = std::vector<std::string>{"LISTEN_FDS=1"},
                               .extraFds = {listener_},
                               .setListenPid = true});
}

}  // namespace tovek::road
