/*
 * Finds out which language servers can run on this machine and looks up table entries by program
 * name. servers() walks the table and asks available() about its programs, while known_program()
 * only reads the table, so a program it returns need not be installed.
 */
#include "lsp/servers.hpp"

#include <map>
#include <thread>

#include "shell/shell.hpp"

namespace lumra::lsp {

// Order within a language decides: python gets pylsp only when neither pyright-langserver nor
// basedpyright-langserver is available.
const std::vector<Language> SERVERS = {
    {"rust", {{"rust-analyzer", {}}}},
    {"typescript", {{"typescript-language-server", {"--stdio"}}}},
    {"javascript", {{"typescript-language-server", {"--stdio"}}}},
    {"python",
     {{"pyright-langserver", {"--stdio"}}, {"basedpyright-langserver", {"--stdio"}}, {"pylsp", {}}}},
    {"go", {{"gopls", {}}}},
    {"c", {{"clangd", {}}}},
    {"cpp", {{"clangd", {}}}},
};

namespace {

using namespace std::chrono_literals;
using platform::Stdio;

bool answers_version_probe(std::string_view program, std::chrono::milliseconds limit) {
  auto probe = shell::command(std::string(program))
                   .arg("--version")
                   .std_in(Stdio::null)
                   .std_out(Stdio::null)
                   .std_err(Stdio::null)
                   .group(platform::Group::own)
                   .spawn();
  if (!probe) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The status is read before the clock, so even a zero limit checks once. Past the deadline the
  // probe's whole group is killed, then waited for so that no zombie stays.
  for (;;) {
    auto status = probe->try_wait();
    if (!status) return false;
    if (*status) return (*status)->success();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  (void)probe->kill_group();
  (void)probe->wait();
  return false;
}

bool available(std::string_view program, std::chrono::milliseconds probe) {
  if (!shell::which(program)) return false;
  return program != "rust-analyzer" || answers_version_probe(program, probe);
}

}  // namespace

std::vector<Server> servers(std::chrono::milliseconds probe) {
  // One verdict per program and call: clangd, listed for c and cpp, is examined once and both
  // languages get the same answer.
  std::map<std::string_view, bool> examined;
  std::vector<Server> found;
  for (const auto& language : SERVERS) {
    for (const auto& candidate : language.candidates) {
      auto [at, fresh] = examined.try_emplace(candidate.program, false);
      if (fresh) at->second = available(candidate.program, probe);
      if (!at->second) continue;
      found.push_back({std::string(language.language), std::string(candidate.program)});
      break;
    }
  }
  return found;
}

// The pointer leads into SERVERS, so the caller must not free it.
const Candidate* known_program(std::string_view program) {
  for (const auto& language : SERVERS)
    for (const auto& candidate : language.candidates)
      if (candidate.program == program) return &candidate;
  return nullptr;
}

}  // namespace lumra::lsp
