#pragma once
// Keeps a named mutex's lock where the next start looks for it. A Windows mutex lives in the kernel; ours is
// a lock on a file in the user's folder, which the user may remove, empty or move away while the program
// runs, and a lock on a removed file guards nothing: the next start would make a new file and lock that.
// So while the lock is held, the keeper checks every second that its path still names the file it holds,
// and when it does not, makes the folder and the file again, as a start would, and locks that.
// A start that came in between (within that second) holds the new file first: two copies would run, so
// this one says why on standard error and ends with -1, as a second copy does, leaving the one that holds
// the name. Where the folder cannot be made again (the user made it a link, say), no start can lock there
// either, and the keeper tries again at its next turn.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ownedfd.h"

namespace qelplat {

class CLockKeeper {
 public:
  // held: the lock taken on the file at path, in its folder <base>/qel.
  CLockKeeper(CFd held, const std::string& path);
  // Stops the keeper's thread; the lock goes with the descriptor.
  ~CLockKeeper();
  CLockKeeper(const CLockKeeper&) = delete;
  CLockKeeper& operator=(const CLockKeeper&) = delete;

 private:
  void Run();
  void KeepOnce();

  CFd held_;
  const std::string path_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qelplat
