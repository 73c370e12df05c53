#pragma once
// The git operations behind the source-control panel. Each takes the repository
// folder first and starts git children through invoke.hpp; paths are relative to
// the repository root, exactly as the status printed them.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "git/invoke.hpp"

namespace lumra::git {

using Paths = std::vector<std::string>;

// The index and the work tree.
Outcome<void> stage(const std::string& repo, const Paths& paths);
Outcome<void> unstage(const std::string& repo, const Paths& paths);
Outcome<void> discard(const std::string& repo, const Paths& tracked, const Paths& untracked);
// The new commit's short hash, a blank and its subject.
Outcome<std::string> commit(const std::string& repo, const std::string& message, bool amend);
Outcome<void> init(const std::string& folder);

struct LogEntry {
  std::string hash;
  std::string short_hash;
  std::string subject;
  std::string author;
  std::string when;
};
struct Branches {
  std::string current;
  std::vector<std::string> local;
  std::vector<std::string> remote;
};
Json to_json(const std::vector<LogEntry>& log);
Json to_json(const Branches& branches);

// History, diffs and branches.
std::vector<LogEntry> log(const std::string& repo, std::uint32_t count);
Outcome<std::string> diff(const std::string& repo, const std::string& path, bool staged, bool untracked);
Outcome<std::string> diff_all(const std::string& repo, bool staged);
std::string show(const std::string& repo, const std::string& spec);
Outcome<Branches> branches(const std::string& repo);
Outcome<void> checkout(const std::string& repo, const std::string& name, bool create);

// Remotes: git's own words, on success and on failure alike.
Outcome<std::string> fetch(const std::string& repo);
Outcome<std::string> pull(const std::string& repo);
Outcome<std::string> push(const std::string& repo);

}  // namespace lumra::git
