/*
 * Opens, checks and locks a named mutex's lock file, and words the reasons it fails. TakeLockFile
 * opens the file through OpenLockFile, which refuses links, folders, non-plain files and other
 * users' files. It then tries the exclusive lock and confirms the path still names the locked
 * file, retrying when it does not. Failures are recorded in a TLockFailure by Fail and
 * FailWithErrno, and DescribeLockFailure later turns that record into a sentence.
 */
#include "lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filelock.h"
#include "qelplat/lasterror.h"

namespace qelplat {
namespace {

// Opens that met a lock file replaced before it was locked, before the start gives up.
const int kLockAttempts = 16;

struct TLockWords {
  ELockFault fault;
  const char* english;
  const char* chinese;
};

const TLockWords kWords[] = {
    {LOCK_LINK, "is a symbolic link, not a plain file", "是符号链接，不是普通文件"},
    {LOCK_FOLDER, "is a folder, not a plain file", "是目录，不是普通文件"},
    {LOCK_NOT_PLAIN, "is not a plain file", "不是普通文件"},
    {LOCK_FOREIGN, "belongs to another user", "属于其他用户"},
    {LOCK_REPLACED, "keeps being replaced while it is locked", "加锁时反复被替换"},
};

// Leaves errnum and error as they were; only LOCK_SYSTEM_ERROR failures set them, through
// FailWithErrno.
ELockTake Fail(TLockFailure* failure, ELockFault fault, const std::string& path) {
  failure->fault = fault;
  failure->path = path;
  return LOCK_FAILED;
}

ELockTake FailWithErrno(TLockFailure* failure, const std::string& path) {
  failure->errnum = errno;
  // Both forms are kept: the English sentence shows strerror of errnum, and the Chinese one shows
  // the Windows number.
  failure->error = Win32FromErrno(errno, true);
  return Fail(failure, LOCK_SYSTEM_ERROR, path);
}

// The lock file, made when missing. Opened without blocking, so a fifo put in its place cannot hold us.
ELockTake OpenLockFile(const std::string& path, CFd* fd, TLockFailure* failure) {
  fd->Reset(open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  struct stat st;
  if (fd->Get() < 0) {
    // errno is saved because lstat may overwrite it. A symbolic link makes O_NOFOLLOW fail, and is
    // reported as a link rather than by that errno.
    const int error = errno;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail(failure, LOCK_LINK, path);
    if (error == EISDIR) return Fail(failure, LOCK_FOLDER, path);
    errno = error;
    return FailWithErrno(failure, path);
  }
  if (fstat(fd->Get(), &st) != 0) return FailWithErrno(failure, path);
  if (!S_ISREG(st.st_mode)) return Fail(failure, LOCK_NOT_PLAIN, path);
  if (st.st_uid != geteuid()) return Fail(failure, LOCK_FOREIGN, path);
  return LOCK_TAKEN;
}

}  // namespace

std::string DescribeLockFailure(const TLockFailure& failure, ETrustWords words) {
  const bool english = words == TRUST_IN_ENGLISH;
  switch (failure.fault) {
    case LOCK_FAULT_NONE: return std::string();
    case LOCK_BAD_NAME: return english ? "not a usable mutex name" : "互斥体名称不可用";
    case LOCK_FOLDER_REFUSED:
      // Here path is the refused folder, so the sentence names it and adds the folder judgment's
      // own wording.
      if (english)
        return "locks lie only in ${XDG_STATE_HOME:-~/.local/state}/qel: " + failure.path + " " +
               DescribeFolderTrust(failure.why, words);
      return "单实例锁只能位于${XDG_STATE_HOME:-~/.local/state}/qel：" + failure.path + "，原因：" +
             DescribeFolderTrust(failure.why, words);
    case LOCK_SYSTEM_ERROR:
      if (english) return failure.path + ": " + strerror(failure.errnum);
      return failure.path + "，错误代码：" + std::to_string(failure.error);
    default: break;
  }
  for (const TLockWords& row : kWords) {
    if (row.fault != failure.fault) continue;
    return english ? failure.path + " " + row.english : failure.path + "，原因：" + row.chinese;
  }
  return failure.path;
}

ELockTake TakeLockFile(const std::string& path, CFd* held, TLockFailure* failure) {
  // Each pass's descriptor closes when the pass ends, dropping its lock on a replaced file; after
  // 16 replaced passes, LOCK_REPLACED is reported.
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    CFd fd;
    if (OpenLockFile(path, &fd, failure) != LOCK_TAKEN) return LOCK_FAILED;
    const int rc = TryExclusiveLock(fd.Get());
    // A busy lock is not a failure, so failure is left untouched in that case.
    if (rc == EWOULDBLOCK) return LOCK_BUSY;
    if (rc != 0) {
      errno = rc;
      return FailWithErrno(failure, path);
    }
    // A file removed or replaced between our open and our lock is no one's name any more: a start that
    // opened the new one may hold that.
    if (!NamesOpenFile(fd.Get(), path)) continue;
    *held = std::move(fd);
    return LOCK_TAKEN;
  }
  return Fail(failure, LOCK_REPLACED, path);
}

}  // namespace qelplat
