#include "lockkeeper.h"

#include <errno.h>

#include <chrono>
#include <cstdio>

#include "filelock.h"
#include "lockfile.h"
#include "qelplat/exitprocess.h"
#include "qelplat/privatefolder.h"

namespace qelplat {
namespace {

const std::chrono::seconds kTurn(1);

// The folder above path, as written.
std::string Above(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

}  // namespace

CLockKeeper::CLockKeeper(CFd held, const std::string& path) : held_(std::move(held)), path_(path) {
  thread_ = std::thread([this] { Run(); });
}

CLockKeeper::~CLockKeeper() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CLockKeeper::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!wake_.wait_for(hold, kTurn, [this] { return stopping_; })) KeepOnce();
}

void CLockKeeper::KeepOnce() {
  if (NamesOpenFile(held_.Get(), path_)) return;
  // The folder and the file, made again as a start makes them; the environment is not read again, since
  // another thread may be changing it.
  TFolderRefusal refusal;
  if (QelFolderIn(Above(Above(path_)), &refusal).empty()) return;
  CFd fresh;
  TLockFailure failure;
  const ELockTake taken = TakeLockFile(path_, &fresh, &failure);
  if (taken == LOCK_TAKEN) held_ = std::move(fresh);
  if (taken != LOCK_BUSY) return;
  fprintf(stderr, "%s: %s was made anew while this program ran, and another copy now holds it: this copy ends\n",
          program_invocation_short_name, path_.c_str());
  ExitProcess(static_cast<UINT>(-1));
}

}  // namespace qelplat
