/*
 * Checks, without making anything, whether an earlier version's lock is held: first the
 * host-qualified file in the cache's qel folder, then <name>.lock in each runtime-style folder,
 * each asked only after its folder passes the private-folder check.
 */
#include "earlierlocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "filelock.h"
#include "ownedfd.h"
#include "qelplat/privatefolder.h"

namespace qelplat {
namespace {

// Whether some open file holds the lock at path; a lock taken here is dropped at once, with the descriptor.
bool HeldAt(const std::string& folder, const std::string& file) {
  if (CheckPrivateFolder(folder, 077).trust != FOLDER_PRIVATE) return false;
  const std::string path = folder + "/" + file;
  CFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  // Only EWOULDBLOCK counts as held; any other error, or our own lock succeeding, counts as not
  // held.
  return TryExclusiveLock(fd.Get()) == EWOULDBLOCK;
}

}  // namespace

bool HeldInAnEarlierPlace(const std::string& name, const std::string& fileName) {
  const std::string uid = std::to_string(geteuid());
  const std::string cache = XdgBaseFolder("XDG_CACHE_HOME", ".cache");
  if (!cache.empty() && HeldAt(cache + "/qel", fileName)) return true;
  std::vector<std::string> folders;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  // A relative XDG_RUNTIME_DIR is skipped, but the fixed /run/user place is asked whether or not
  // the variable is set.
  if (runtime && runtime[0] == '/') folders.push_back(std::string(runtime) + "/qel");
  folders.push_back("/run/user/" + uid + "/qel");
  folders.push_back("/tmp/qel-" + uid);
  for (const std::string& folder : folders) {
    if (HeldAt(folder, name + ".lock")) return true;
  }
  return false;
}

}  // namespace qelplat
