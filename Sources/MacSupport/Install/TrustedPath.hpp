#pragma once

// Whether a root process may trust what it finds at a path: nobody but root can have put it there or can replace
// it. The registration state asks this of the installed core and the broker's units; the broker's caller check
// asks it of the application.

#include <filesystem>

namespace tovek::layout {

// True when `path` is absolute and exists, and it and every folder above it up to "/" are owned by root, none of
// them is a symbolic link, and none is writable by group or others, except a folder with the sticky bit (such as
// /var/tmp): there others may add entries but cannot rename or remove root's, and the next component is checked
// in its own right.
bool isRootControlled(const std::filesystem::path& path);

// The same, except that a symbolic link owned by root in a folder checked so far is followed (as /lib to usr/lib on
// a merged-/usr system, where systemd names the package's units under /lib): only root can change such a link, and
// what it points to is checked in its own right. At most 40 links; a target holding ".." is refused.
bool isRootControlledThroughRootLinks(const std::filesystem::path& path);

}  // namespace tovek::layout
