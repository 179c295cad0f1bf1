#pragma once
// How many descriptors the products' network work may hold at once. Every check attempt and every download
// attempt runs its own I/O service beside its socket, and every product checks at the same moment: hundreds
// of products would pass the process's open-file limit, and whichever came last would fail for want of a
// descriptor. The gate lets through as much as the limit leaves room for beside what the rest of the process
// keeps open (the log, the locks, folder walks, unpacking); the others wait their turn, first come first
// served, and none is refused. Any thread may enter; one that holds a pass must drop it before it enters again.
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CDescriptorGate {
 public:
  // What one check attempt holds: the I/O service's three (its epoll set, its wake-up event and its timer)
  // and the socket.
  static constexpr uint64_t kCheckAttempt = 4;
  // A download attempt holds the package file too.
  static constexpr uint64_t kDownloadAttempt = 5;

  // The descriptors the gate hands out under an open-file limit: all but a reserve of an eighth of the
  // limit, at least 64 (half of a limit below 128).
  static uint64_t Budget(uint64_t openFileLimit);

  // Descriptors held from Enter until the pass is dropped.
  class CPass {
   public:
    CPass(CDescriptorGate* gate, uint64_t count) : m_gate(gate), m_count(count) {}
    ~CPass();
    CPass(CPass&& other) noexcept : m_gate(other.m_gate), m_count(other.m_count) { other.m_gate = nullptr; }
    CPass(const CPass&) = delete;
    CPass& operator=(const CPass&) = delete;
    CPass& operator=(CPass&&) = delete;

   private:
    CDescriptorGate* m_gate;
    uint64_t m_count;
  };

  // Waits until every earlier caller got in and the count fits in the budget of the limit now in force (a
  // count larger than the whole budget gets in alone).
  CPass Enter(uint64_t count);

 private:
  void Leave(uint64_t count);

  std::mutex m_lock;
  std::condition_variable m_changed;
  uint64_t m_held = 0;
  uint64_t m_nextTicket = 0;
  uint64_t m_serving = 0;
};
