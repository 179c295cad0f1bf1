#include "qelplat/openfiles.h"

#include <sys/resource.h>

#include <atomic>

namespace qelplat {
namespace {

// The soft limit the process had before it raised it; 0 while it has raised none. Constant-initialised, so
// that a forked copy reads it without any lock.
std::atomic<rlim_t>& StartingSoftLimit() {
  static std::atomic<rlim_t> soft{0};
  return soft;
}

}  // namespace

uint64_t OpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

uint64_t RaiseOpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t starting = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    rlim_t none = 0;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) StartingSoftLimit().compare_exchange_strong(none, starting);
  }
  return OpenFileLimit();
}

void RestoreStartingOpenFileLimit() {
  const rlim_t starting = StartingSoftLimit().load();
  rlimit limit;
  if (starting == 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || starting > limit.rlim_max) return;
  limit.rlim_cur = starting;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace qelplat
