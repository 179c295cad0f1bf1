#include "qelplat/mutex.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "earlierlocks.h"
#include "lockfile.h"
#include "lockkeeper.h"
#include "qelplat/codepage.h"
#include "qelplat/lasterror.h"
#include "qelplat/privatefolder.h"

namespace qelplat {
namespace {

thread_local TLockFailure t_failure;

// A handle to a named mutex: the held lock and its keeper, or nothing when another holder has the name.
struct NamedMutexObject : KernelObject {
  std::unique_ptr<CLockKeeper> keeper;
};

// The machine's host name as it may stand in a file name.
std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  std::string host = name;
  for (char& c : host) {
    if (c == '/') c = '_';
  }
  return host;
}

bool ValidName(const char* name) {
  if (!name || !*name) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strchr(name, '/') == nullptr && strlen(name) <= 200;
}

HANDLE BadName() {
  t_failure = TLockFailure();
  t_failure.fault = LOCK_BAD_NAME;
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

HANDLE Failed(const TLockFailure& failure) {
  t_failure = failure;
  SetLastError(failure.fault == LOCK_SYSTEM_ERROR ? failure.error : static_cast<DWORD>(ERROR_ACCESS_DENIED));
  return nullptr;
}

HANDLE Handed(std::unique_ptr<NamedMutexObject> object, DWORD error) {
  HANDLE h = RegisterHandle(std::move(object));
  SetLastError(error);
  return h;
}

}  // namespace

std::string NamedMutexFolder() {
  // Always the one folder, whatever the environment names: a runtime folder or a cache the user, a cleaner
  // or another user may empty or remove would let two starts lock in different places.
  TFolderRefusal refusal;
  std::string folder = PrivateStateFolder(&refusal);
  if (!folder.empty()) return folder;
  TLockFailure failure;
  failure.fault = LOCK_FOLDER_REFUSED;
  failure.path = refusal.folder;
  failure.why = refusal.why;
  Failed(failure);
  return std::string();
}

std::string LockFileName(const std::string& name) { return name + "@" + HostName() + ".lock"; }

std::string LastMutexFailure(ETrustWords words) { return DescribeLockFailure(t_failure, words); }

}  // namespace qelplat

HANDLE CreateMutexA(SECURITY_ATTRIBUTES*, BOOL, LPCSTR name) {
  if (!qelplat::ValidName(name)) return qelplat::BadName();
  std::string folder = qelplat::NamedMutexFolder();
  if (folder.empty()) return nullptr;
  const std::string fileName = qelplat::LockFileName(name);
  const std::string path = folder + "/" + fileName;
  qelplat::CFd held;
  qelplat::TLockFailure failure;
  const qelplat::ELockTake taken = qelplat::TakeLockFile(path, &held, &failure);
  if (taken == qelplat::LOCK_FAILED) return qelplat::Failed(failure);
  auto object = std::make_unique<qelplat::NamedMutexObject>();
  // Someone holds the name. Windows hands out a handle to the existing mutex; ours holds nothing.
  if (taken == qelplat::LOCK_BUSY) return qelplat::Handed(std::move(object), ERROR_ALREADY_EXISTS);
  // A copy of an earlier version holds it where that version looked.
  if (qelplat::HeldInAnEarlierPlace(name, fileName)) return qelplat::Handed(std::move(object), ERROR_ALREADY_EXISTS);
  object->keeper = std::make_unique<qelplat::CLockKeeper>(std::move(held), path);
  return qelplat::Handed(std::move(object), ERROR_SUCCESS);
}

HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, LPCWSTR name) {
  if (!name) return qelplat::BadName();
  std::string narrow = qelplat::WideToUtf8(name);
  return CreateMutexA(attributes, initialOwner, narrow.c_str());
}
