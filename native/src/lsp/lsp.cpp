#include "lsp/lsp.hpp"

namespace lumra::lsp {

void stop_all(LspState& state) {
  auto servers = state.servers.lock();
  if (!servers) return;
  (*servers)->clear();
}

}  // namespace lumra::lsp
