// The road's steps 1, 2 and 8: the sweep of what an interrupted run left, the rig with the mount sandbox, the
// bundle installed and signed, the launch broker on the socket this process holds, the snapshots and their
// comparison, and the tear-down (also after a Ctrl-C).

#include "Road/Road.hpp"

namespace tovek::road {

void Road::sweep() {
    report_.step("1 sweep");
    std::vector<std::string> stale;
    for (const auto& name : netns::detail::listNamespaces()) {
        const auto id = netns::detail::parseRunName(name);
        if (id && !netns::detail::processAlive(id->pid)) stale.push_back(name);
    }
    netns::detail::sweepStaleRuns({});
    int folders = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
        const std::string name = entry.path().filename();
        if (!name.starts_with(scratchPrefix)) continue;
        const std::string pid = name.substr(std::string_view(scratchPrefix).size());
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (netns::detail::processAlive(static_cast<pid_t>(std::stol(pid)))) continue;
        fs::remove_all(entry.path(), error);
        ++folders;
    }
    const auto unremoved = netns::detail::removeUnclaimedPaths();
    report_.note("removed " + std::to_string(stale.size()) + " namespaces and " + std::to_string(folders) +
                 " scratch folders of earlier runs");
    std::string left;
    for (const auto& name : netns::detail::listNamespaces()) {
        const auto id = netns::detail::parseRunName(name);
        if (id && !netns::detail::processAlive(id->pid)) left += name + "\n";
    }
    for (const auto& failure : unremoved)
        left += failure + "\n";
    report_.check("nothing of an earlier run left", left.empty() ? "" : "left:\n" + left);
    machine_ = machineSnapshot();
    report_.check("read the machine's routes, addresses and resolv.conf", "");
}

Snapshot Road::machineSnapshot() const {
    const Snapshot all = Snapshot::read("", {.resolvConf = "/etc/resolv.conf"});
    return options_.ci ? all.only({"resolv.conf"}) : all;
}

void Road::rigUp() {
    report_.step("2 rig");
    std::string failure;
    try {
        if (auto reason = netns::sandboxUnavailableReason()) throw netns::HarnessError(*reason);
        run_.emplace();
        rig_.emplace(
            *run_,
            options_.recovery ? netns::RoadRigOptions{.previousResolver = true, .faultRelays = 1, .secondUplink = true}
            : options_.controller ? netns::RoadRigOptions{.previousResolver = true, .faultRelays = 1}
                                  : netns::RoadRigOptions{.previousResolver = true,
                                                          .service = options_.application != Application::driver});
        if (const std::string reason = netns::PolicyKit::unavailableReason(); !reason.empty())
            throw netns::HarnessError(reason);
        std::vector<std::string> folders = netns::PolicyKit::folders();
#ifdef TOVEK_PACKAGE_FILE
        for (auto& folder : SignedInstallation::packageFolders())
            folders.push_back(std::move(folder));
#endif
        sandbox_.emplace(netns::SandboxOptions{
            .installationSettings = RoadRig::installationSettingsText(), .extraFolders = folders, .privateEtc = true});
        // The test user is the user of the active local session, as polkit's rule says (there is no logind).
        policy_.emplace(*sandbox_, std::vector<std::string>{sandbox_->users()[0].name});
        // The host's may be a resolver manager's link, which the lease refuses to change.
        fs::remove(sandbox_->hostPath("/etc/resolv.conf"));
        sandbox_->writeFile("/etc/resolv.conf", resolvBefore);
        // The rig's sites and lines chain to its test CA, which "mac" trusts as a system CA.
        sandbox_->writeFile(systemCAFile, RoadRig::readFile(systemCAFile) + rig_->caPem());
        // The test user's desktop session with proxy settings of its own, so that the system-proxy and kill
        // steps cover the core's desktop mirror and the snapshot compares what it gives back.
        desktop_.emplace(*sandbox_, sandbox_->users()[0]);
        desktop_->set("org.gnome.system.proxy", "mode", "'auto'");
        desktop_->set("org.gnome.system.proxy.http", "host", "'proxy.road.example'");
        desktop_->set("org.gnome.system.proxy.http", "port", "3128");
        desktop_->set("org.gnome.system.proxy.https", "host", "'secure.road.example'");
        desktop_->set("org.gnome.system.proxy.https", "port", "3129");
        desktop_->set("org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.road.example']");
        desktopBefore_ = desktop_->proxyValues();
        install();
        // The application's launcher checks the broker's registration before it asks for a core.
        if (options_.controller || options_.application != Application::driver) registerBroker();
        installation_->startBroker();
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!report_.check("namespaces, sandbox, the signed bundle installed, the broker", failure)) {
        throw Aborted{};
    }
    waitFor([&] { return rig_->mac.ip({"-j", "addr", "show"}).find("tentative") == std::string::npos; }, 10s);
    macBefore_ = macSnapshot();
    report_.check("snapshot of mac", "");
}

void Road::install() {
    installation_.emplace(*sandbox_, rig_->mac, scratch_.path());
    std::optional<std::string> shipped;
#ifdef TOVEK_APP_PROGRAM
    shipped = TOVEK_APP_PROGRAM;
#endif
    std::string driver = fs::read_symlink("/proc/self/exe");
#ifdef TOVEK_ROAD_STORE
    // The store and controller as the application runs them, without its screens.
    if (options_.application == Application::store) driver = TOVEK_ROAD_STORE;
#endif
#ifdef TOVEK_PACKAGE_FILE
    // The bundle as the package ships it; the window runs the packaged application itself.
    (void)shipped;
    installation_->installPackage(TOVEK_PACKAGE_FILE, options_.application == Application::gui
                                                          ? std::nullopt
                                                          : std::optional<std::string>(driver));
#else
    // The shipped application itself, as a package installs it.
    if (options_.application == Application::gui && shipped) driver = *shipped;
    installation_->install(TOVEK_CORE_PROGRAM, driver, shipped);
#endif
}

Snapshot Road::macSnapshot() const {
    std::function<std::vector<std::string>()> desktop;
    if (desktop_) desktop = [&] { return desktop_->proxyLines(); };
    Snapshot snapshot =
        Snapshot::read(rig_->mac.name(), {.resolvConf = sandbox_->hostPath("/etc/resolv.conf"),
                                          .proxyStore = sandbox_->hostPath(std::string(layout::proxySettings)),
                                          .journalRoot = sandbox_->hostPath(std::string(layout::networkJournal)),
                                          .desktopProxy = desktop});
    return snapshot;
}

bool Road::compareMac(const std::string& name, std::chrono::milliseconds bound) {
    std::vector<Difference> differences;
    waitFor(
        [&] {
            differences = compare(macBefore_, macSnapshot());
            return differences.empty();
        },
        bound);
    return report_.compared(name, differences);
}

void Road::tearDown() {
    checkInterrupt();
    report_.step("8 tear down");
    std::string failure;
    try {
        current_ = {};
        guiHalf_.reset();
        storeHalf_.reset();
        installation_.reset();
        desktop_.reset();
        policy_.reset();
        sandbox_.reset();
        rig_.reset();
        if (run_) run_->teardown();
        run_.reset();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    report_.check("namespaces and sandbox removed", failure);
    report_.compared("the machine as in step 1", compare(machine_, machineSnapshot()));
}

int Road::interrupted() {
    // Further checks must not be cut short by the interrupt that brought us here.
    report_.note("interrupted: the core is stopped, mac compared, the rig torn down");
    windingDown = true;
    try {
        if (current_.core) stop(current_);
        storeStop();
        if (rig_ && sandbox_ && !macBefore_.parts.empty()) compareMac("mac as in its snapshot", 10s);
    } catch (...) {
    }
    try {
        tearDown();
    } catch (...) {
    }
    report_.summary();
    return 130;
}

}  // namespace tovek::road
