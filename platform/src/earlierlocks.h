#pragma once
// Where earlier versions of the system locked their named mutexes, so that a start of this version meets a
// copy of an earlier one that still runs (an upgrade installed while the user is logged in): one instance
// of a name per user, whatever the version.
#include <string>

namespace qelplat {

// Whether a process holds the lock of the mutex name in one of the places earlier versions locked it on
// this machine: ${XDG_CACHE_HOME:-~/.cache}/qel/<name>@<host>.lock, and <name>.lock in $XDG_RUNTIME_DIR/qel,
// /run/user/<uid>/qel and /tmp/qel-<uid>. A place is asked only when its folder is the user's own and closed
// to everyone else (judged as every private folder is) and the file is the user's: so only the user's own
// processes can hold what is found there, and no other user can keep a start from running. Nothing is made
// or changed. The cache's <name>.lock without the host name is not asked: on a home shared by several
// machines it may be held by a copy on another machine.
bool HeldInAnEarlierPlace(const std::string& name, const std::string& fileName);

}  // namespace qelplat
