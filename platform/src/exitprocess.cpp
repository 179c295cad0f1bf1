/*
 * Flushes every stdio stream, then ends through _exit, skipping atexit handlers.
 */
#include "qelplat/exitprocess.h"

#include <unistd.h>

#include <cstdio>

void ExitProcess(UINT exitCode) {
  std::fflush(nullptr);
  _exit(static_cast<int>(exitCode));
}
