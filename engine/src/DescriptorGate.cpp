#include "DescriptorGate.h"

#include <algorithm>

#include "qelplat/openfiles.h"

uint64_t CDescriptorGate::Budget(uint64_t openFileLimit) {
  const uint64_t reserve = std::min(std::max<uint64_t>(openFileLimit / 8, 64), openFileLimit / 2);
  return openFileLimit - reserve;
}

CDescriptorGate::CPass::~CPass() {
  if (m_gate) m_gate->Leave(m_count);
}

CDescriptorGate::CPass CDescriptorGate::Enter(uint64_t count) {
  std::unique_lock<std::mutex> hold(m_lock);
  const uint64_t ticket = m_nextTicket++;
  // The limit is read at every turn: a process that raises its own later lets more through from then on.
  m_changed.wait(hold, [&] {
    return ticket == m_serving && (m_held == 0 || m_held + count <= Budget(qelplat::OpenFileLimit()));
  });
  ++m_serving;
  m_held += count;
  // The next in line may fit as well.
  m_changed.notify_all();
  return CPass(this, count);
}

void CDescriptorGate::Leave(uint64_t count) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_held -= count;
  m_changed.notify_all();
}
