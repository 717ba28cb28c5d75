// The registration decision as a pure function, and the root-controlled path check the registration state relies
// on (the systemctl answers and the install location are tested in the sandbox).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "MacSupport/Install/TrustedPath.hpp"
#include "MacSupport/Launch/PrivilegedService.hpp"
#include "MacSupportTestSupport.hpp"

using namespace tovek;
namespace fs = std::filesystem;
using State = PrivilegedService::State;

// Runs PrivilegedService::prepare over a table of states and checks two things for each: the code
// it throws and whether it called the register action. Only notRegistered reaches the action. An
// enabled service returns without it, and the two states that registering cannot cure throw before
// it.
TEST(Registration, TheStateDecidesWhatEnsuringDoes) {
    struct Case {
        State state;
        const char* code;  // "none": no error
        bool registers;
    };
    const std::vector<Case> cases{
        {State::requiresApproval, "HELPER_APPROVAL_REQUIRED", false},
        {State::missing, "HELPER_MISSING", false},
        {State::notRegistered, "none", true},
        {State::enabled, "none", false},
    };
    for (const auto& c : cases) {
        bool registered = false;
        EXPECT_EQ(fixtures::macErrorCode([&] { PrivilegedService::prepare(c.state, [&] { registered = true; }); }),
                  c.code);
        EXPECT_EQ(registered, c.registers);
    }
    // The register action's error propagates.
    EXPECT_EQ(fixtures::macErrorCode([] {
                  // The action runs inside prepare, so what it throws must reach the caller with
                  // its own code and not be replaced by one derived from the state.
                  PrivilegedService::prepare(State::notRegistered, [] { throw MacError::system("ADMIN_CANCELLED"); });
              }),
              "ADMIN_CANCELLED");
}

// Each case starts from a tree that passes, changes one thing and asks again, so a refusal can
// only come from that change. The check has to look at each component, since whoever can write to
// a folder can replace what lies below it.
TEST(RootControlledPath, EveryComponentFromTheRootDown) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders must be root's";
    // Below /tmp: a root-owned sticky folder, which the rule allows above root's own folders.
    fixtures::ScratchFolder folder("tv-trusted-");
    const fs::path bundle = folder.path / "b.app";
    const fs::path core = bundle / "Contents/Helpers/TovekCore";
    struct Case {
        const char* name;
        std::function<void()> change;
        bool trusted;
    };
    // Sticky 01777 passes where 0757 fails: in a sticky folder other users cannot rename or delete
    // entries they do not own, so root's entries stay in place.
    const std::vector<Case> cases{
        {"root's folders and file", [] {}, true},
        {"a folder writable by its group", [&] { fs::permissions(bundle / "Contents", fs::perms(0775)); }, false},
        {"a folder writable by others", [&] { fs::permissions(bundle, fs::perms(0757)); }, false},
        {"a sticky folder writable by others", [&] { fs::permissions(bundle, fs::perms(01777)); }, true},
        {"the file writable by others", [&] { fs::permissions(core, fs::perms(0666)); }, false},
        {"the file owned by a user", [&] { ASSERT_EQ(::chown(core.c_str(), 65534, 65534), 0); }, false},
        {"a folder owned by a user", [&] { ASSERT_EQ(::chown((bundle / "Contents").c_str(), 65534, 65534), 0); },
         false},
        {"a symbolic link on the way",
         [&] {
             // The real folder moves out of the bundle and a link takes its place. The path still
             // leads to the same root-owned file, so the link alone causes the refusal.
             fs::rename(bundle / "Contents", folder.path / "real");
             fs::create_directory_symlink(folder.path / "real", bundle / "Contents");
         },
         false},
        {"no file", [&] { fs::remove(core); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the bundle deletes a link inside it but not the link's target, so the moved
        // folder needs its own removal.
        fs::remove_all(bundle);
        fs::remove_all(folder.path / "real");
        fs::create_directories(core.parent_path());
        std::ofstream(core) << "core";
        // Modes are set explicitly because mkdtemp creates the folder as 0700 and the umask shapes
        // the rest. The iterator visits what is below the bundle but not the bundle itself, which
        // therefore gets its mode separately.
        fs::permissions(folder.path, fs::perms(0755));
        for (const auto& entry : fs::recursive_directory_iterator(bundle))
            fs::permissions(entry.path(), fs::perms(0755));
        fs::permissions(bundle, fs::perms(0755));
        c.change();
        EXPECT_EQ(layout::isRootControlled(core), c.trusted);
    }
    EXPECT_FALSE(layout::isRootControlled("relative/TovekCore"));
    // The last case removed only the file, so this folder still exists with good owners and modes;
    // the ".." in its spelling is what gets it refused.
    EXPECT_FALSE(layout::isRootControlled(folder.path / "b.app/../b.app/Contents"));
    EXPECT_TRUE(layout::isRootControlled("/"));
}

// The variant that follows links when root owns them, and then holds the target to the same rules.
// The unit is named through "lib", which points to "usr/lib", so the check has to cover both the
// link's folder and the folders it leads to.
TEST(RootControlledPath, RootsLinksAreFollowedAndTheirTargetsChecked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders must be root's";
    fixtures::ScratchFolder folder("tv-trusted-");
    const fs::path real = folder.path / "usr/lib/systemd/system";
    const fs::path link = folder.path / "lib";
    const fs::path unit = link / "systemd/system/tovek-core-launch.socket";
    struct Case {
        const char* name;
        std::function<void()> change;
        bool trusted;
    };
    const std::vector<Case> cases{
        {"root's link to root's folder, as /lib on merged /usr", [] {}, true},
        {"the unit itself a link of root's",
         [&] {
             // The link's target is relative, so it is resolved from the folder holding the link,
             // where the renamed file now lies.
             fs::rename(real / unit.filename(), real / "target.socket");
             fs::create_symlink("target.socket", real / unit.filename());
         },
         true},
        {"a link owned by a user", [&] { ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0); }, false},
        {"the link's target writable by others", [&] { fs::permissions(real, fs::perms(0757)); }, false},
        {"the link in a folder writable by others", [&] { fs::permissions(folder.path, fs::perms(0757)); }, false},
        {"a target climbing with ..",
         [&] {
             // The target resolves to the same good folder as before, so the refusal comes from
             // its ".." and not from where it ends.
             fs::remove(link);
             fs::create_directory_symlink("usr/../usr/lib", link);
         },
         false},
        {"a loop of links",
         [&] {
             // The link names itself, so following it never arrives anywhere; the check must give
             // up with false instead of running on.
             fs::remove(link);
             fs::create_directory_symlink("lib", link);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Deletes the link itself, not its target. It must go in each round, both to undo an
        // lchown or a changed target and because creating a link over an existing name fails.
        fs::remove(link);
        fs::remove_all(folder.path / "usr");
        fs::create_directories(real);
        std::ofstream(real / unit.filename()) << "[Socket]";
        for (const auto& entry : fs::recursive_directory_iterator(folder.path / "usr"))
            fs::permissions(entry.path(), fs::perms(0755));
        fs::permissions(folder.path / "usr", fs::perms(0755));
        fs::permissions(folder.path, fs::perms(0755));
        fs::create_directory_symlink("usr/lib", link);
        c.change();
        EXPECT_EQ(layout::isRootControlledThroughRootLinks(unit), c.trusted);
        // The strict check refuses the unit in each case, even those accepted above, because "lib"
        // is a link.
        EXPECT_FALSE(layout::isRootControlled(unit)) << "a link on the way";
    }
    EXPECT_FALSE(layout::isRootControlledThroughRootLinks("relative/unit"));
    EXPECT_TRUE(layout::isRootControlledThroughRootLinks("/"));
}
