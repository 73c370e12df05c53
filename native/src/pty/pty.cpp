#include "pty/pty.hpp"

namespace lumra::pty {

void kill_all(PtyState& state) {
  auto sessions = state.sessions.lock();
  if (!sessions) return;
  (*sessions)->clear();
}

}  // namespace lumra::pty
