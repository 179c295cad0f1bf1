#pragma once
// How many files the process may hold open at once. Windows gives a process some sixteen million handles, and
// sockets count among them; Linux starts most sessions with a soft limit of 1,024 descriptors, which a client
// checking hundreds of products at once outgrows. The process may raise its own soft limit up to the hard one;
// the programs it starts get back the soft limit it started with, since many of them (anything that still
// uses select) break on descriptors above 1,023.
#include <cstdint>

namespace qelplat {

// Raises the soft open-file limit to the hard one and remembers the soft limit the process had before, for
// the programs it starts later. Harmless to call again: what is remembered is the first limit. Returns the
// soft limit now in force.
uint64_t RaiseOpenFileLimit();

// The soft open-file limit now in force.
uint64_t OpenFileLimit();

// Puts back the soft limit RaiseOpenFileLimit found; nothing when it raised none. Only async-signal-safe
// calls: it runs in the forked copy of a threaded process, just before exec.
void RestoreStartingOpenFileLimit();

}  // namespace qelplat
