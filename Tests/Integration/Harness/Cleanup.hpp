#pragma once

// Removal of namespaces by name, shared by the harness (normal teardown, start-up sweep of stale
// runs) and the guardian process (the owner died). Namespace names of a run look like
// "tvk<pid>x<serial>-<label>": the owner's pid tells whether the run is still alive.

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::netns::detail {

struct RunId {
    pid_t pid = 0;
    unsigned serial = 0;
};

// "tvk<pid>x<serial>-" for a run.
std::string runPrefix(RunId id);

// The run a namespace name or prefix belongs to; nullopt for anything not made by this harness.
std::optional<RunId> parseRunName(std::string_view name);

// Whether a process still runs: a zombie answers kill(pid, 0) but will never clean up after itself.
bool processAlive(pid_t pid);

// Every named network namespace (the entries of /run/netns).
std::vector<std::string> listNamespaces();

// Kills (SIGKILL) every process other than `spare` whose network namespace is one of `names`,
// then deletes those namespaces. Deleting a namespace also removes its veths (and their peers
// elsewhere) and TUN devices. Returns the failures, one line each; never throws for a single one.
std::vector<std::string> removeNamespaces(const std::vector<std::string>& names, pid_t spare);

// The folder where a run keeps files of its own (configurations, logs, certificates): "/tmp/<prefix><label>".
std::string scratchPath(const std::string& prefix, std::string_view label);

// Removes the scratch folders of a run (every "/tmp/<prefix>…"). Returns the failures, one line each.
std::vector<std::string> removeScratchFolders(const std::string& prefix);

// removeNamespaces for every namespace whose name starts with `prefix`, then the run's scratch folders.
std::vector<std::string> removeRun(const std::string& prefix, pid_t spare);

// Removes namespaces and scratch folders of runs whose owner process is gone, and those of this
// process that are not in `livePrefixes` (left by an earlier process that had our pid).
void sweepStaleRuns(const std::set<std::string>& livePrefixes);

// ---- mount sandboxes ----
//
// A sandbox mounts over folders that may not exist on the host; it creates them first and records each in the
// host-wide registry (the lock file's content) before creating it. Every sandbox holds a shared flock on each
// host folder or file it mounts over for as long as it lives. A recorded path is removed by whichever sandbox
// (or guardian) ends when no other one holds it: only what a sandbox created goes, and never from under a
// sandbox that still uses it.

// The host-wide lock file whose content lists the paths sandboxes created, one per line, parents first.
inline constexpr const char* sandboxRegistry = "/run/tovek-sandbox.lock";

// The registry, exclusively locked for the object's lifetime.
class RegistryLock {
public:
    RegistryLock();
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

    std::vector<std::string> read() const;
    void write(const std::vector<std::string>& paths) const;

private:
    int fd_ = -1;
};

// Makes `path` exist on the host (a folder, or an empty file when `file`), creating missing parents; records
// whatever it creates. Returns a descriptor of it holding the shared flock, or throws std::runtime_error. Call
// with the registry locked.
int claimHostPath(const RegistryLock& registry, const std::string& path, bool file);

// Kills (SIGKILL) every process whose mount namespace is (dev, ino) and waits up to `bound` for them to go.
// The caller must hold the namespace open (a namespace's inode number passes on to a new one once it has
// ended). Refuses the mount namespace of the calling process. Returns false when some survived.
bool endMountNamespace(dev_t dev, ino_t ino, int boundMilliseconds = 5000);

// Removes every recorded path that no sandbox holds (deepest first: only empty folders go). Returns the
// failures, one line each.
std::vector<std::string> removeUnclaimedPaths();

}  // namespace tovek::netns::detail
