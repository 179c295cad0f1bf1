#pragma once
// The lock file behind a named mutex: made when missing, locked without waiting, and refused with its reason
// when it is not a plain file of the user's; the reasons a lock cannot be had, in English for standard error
// and in Chinese for the log.
#include <string>

#include "ownedfd.h"
#include "qelplat/foldertrust.h"
#include "qelplat/wintypes.h"

namespace qelplat {

enum ELockFault {
  LOCK_FAULT_NONE,
  LOCK_BAD_NAME,        // the mutex's name cannot be a file name
  LOCK_FOLDER_REFUSED,  // the locks' folder cannot be used: path is that folder, why says what is wrong with it
  LOCK_LINK,            // the lock path is a symbolic link
  LOCK_FOLDER,          // the lock path is a folder
  LOCK_NOT_PLAIN,       // the lock path is a file of another kind (a fifo, a device, a socket)
  LOCK_FOREIGN,         // the lock file belongs to another user
  LOCK_REPLACED,        // the lock file kept being replaced while it was locked
  LOCK_SYSTEM_ERROR,    // the system refused (errnum, and error as Windows numbers it)
};

struct TLockFailure {
  ELockFault fault = LOCK_FAULT_NONE;
  std::string path;
  TFolderTrust why;
  int errnum = 0;
  DWORD error = 0;
};

// Why the lock could not be had, as a whole sentence of the words given.
std::string DescribeLockFailure(const TLockFailure& failure, ETrustWords words);

enum ELockTake {
  LOCK_TAKEN,   // held, on the very file the path names now
  LOCK_BUSY,    // another open file of that name holds it
  LOCK_FAILED,  // see the failure
};

// Takes the exclusive lock on the file at path, made 0600 when missing; never through a link, nor on a
// folder, a fifo or another user's file. A file removed or replaced between the open and the lock is no
// one's name any more: the lock is taken again on what the path names then, a few times at most. The
// descriptor is close-on-exec.
ELockTake TakeLockFile(const std::string& path, CFd* held, TLockFailure* failure);

}  // namespace qelplat
