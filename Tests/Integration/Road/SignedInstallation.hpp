#pragma once

// The application bundle of this build installed in a mount sandbox as a package installs it: the core and the
// application each stripped and signed with the test build's key, and the program that stands for the application
// (a driver) signed as the application and bound over the installed executable, since the broker checks its
// caller. The launch broker listens on its socket inside the sandbox, held here as the service manager holds it,
// and is started again whenever none runs (it stops itself when idle).
//
//     road::SignedInstallation installed(*sandbox, rig->mac, scratch);
//     installed.install(TOVEK_CORE_PROGRAM, driverProgram);   // then run road::installedApplication as a test user
//     installed.registerBroker(unitFolder);                   // when the application's launcher checks it
//     installed.startBroker();
//     installed.ensureBroker();                                // before each request for a core
//
// Without a namespace the broker runs in the sandbox's own network namespace.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Harness/Netns.hpp"
#include "Harness/Sandbox.hpp"
#include "MacSupport/Install/InstallLayout.hpp"

namespace tovek::road {

inline const std::string bundle(layout::applicationBundle);
inline const std::string installedCore = bundle + "/" + std::string(layout::bundleCore);
inline const std::string installedApplication = bundle + "/" + std::string(layout::bundleApplication);

class SignedInstallation {
public:
    // `scratch`: a folder of the caller's for the stripped and signed copies.
    SignedInstallation(netns::Sandbox& sandbox, const netns::Namespace& mac, std::filesystem::path scratch);
    SignedInstallation(netns::Sandbox& sandbox, std::filesystem::path scratch);
    ~SignedInstallation();
    SignedInstallation(const SignedInstallation&) = delete;
    SignedInstallation& operator=(const SignedInstallation&) = delete;

    // Installs the core and `shippedApplication` (the driver when none) into the bundle, then binds the driver,
    // signed as the application, over the installed application executable. HarnessError when a step fails.
    void install(const std::string& core, const std::string& driver,
                 const std::optional<std::string>& shippedApplication = std::nullopt);
    // Installs the bundle as `package` (a built .deb, its programs already stripped and signed) holds it:
    // extracted with dpkg-deb into the scratch folder and copied into the sandbox. A driver is then bound, signed
    // as the application, over the installed application executable. HarnessError when a step fails.
    void installPackage(const std::string& package, const std::optional<std::string>& driver);
    // A stripped copy of `program` in the scratch folder signed with the test build's key as `identifier`.
    std::filesystem::path signedCopy(const std::string& program, const std::string& name,
                                     const std::string& identifier) const;
    // The broker registered as a package registers it: the shipped units (from `unitFolder`, the build's) in
    // /etc/systemd/system and systemctlStub() at systemctl. HarnessError when a unit is missing.
    void registerBroker(const std::string& unitFolder);
    // A systemctl answering is-enabled and show as a machine where the socket is enabled and both units are in
    // /etc/systemd/system.
    static const std::string& systemctlStub();
    // The same, with the units where the package puts them: those of the package installed last
    // (installPackage) copied into /lib/systemd/system, and its desktop entry into /usr/share/applications. Both
    // folders must be among the sandbox's extra folders (packageFolders).
    void registerPackagedBroker();
    static std::vector<std::string> packageFolders();
    // Binds the broker's socket inside the sandbox and starts a broker on it in "mac".
    void startBroker();
    // A broker on the socket, started when none runs.
    void ensureBroker();
    // The broker last started, if any.
    netns::BackgroundProcess* broker() const { return broker_; }

private:
    void bindDriver(const std::string& strippedDriver);
    std::string strip(const std::string& program, const std::string& name) const;
    static void sign(const std::filesystem::path& input, const std::filesystem::path& output,
                     const std::string& identifier);

    netns::Sandbox& sandbox_;
    const netns::Namespace* mac_ = nullptr;
    std::filesystem::path scratch_;
    int listener_ = -1;
    netns::BackgroundProcess* broker_ = nullptr;
};

}  // namespace tovek::road
