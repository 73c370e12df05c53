#pragma once
// Which language servers are installed: the built-in table of servers and the
// first installed candidate of each language. The table's program names are also
// the only ones `start` (lsp.hpp) runs.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::lsp {

struct Candidate {
  std::string_view program;
  std::vector<std::string> args;
};

struct Language {
  std::string_view language;  // the editor's language id
  std::vector<Candidate> candidates;  // in order of preference
};

// The built-in server table.
extern const std::vector<Language> SERVERS;

// One row of `lsp_servers`.
struct Server {
  std::string language;
  std::string program;
};

// How long `rust-analyzer --version` may take before it counts as not installed.
inline constexpr std::chrono::milliseconds probe_limit{10'000};

// The first installed candidate of every language, in table order.
std::vector<Server> servers(std::chrono::milliseconds probe = probe_limit);

// The table's first entry for `program` (byte for byte), or null for a program the
// table does not name.
const Candidate* known_program(std::string_view program);

}  // namespace lumra::lsp
