#pragma once
// Running an agent tool headless: one child in a process group of its own, its
// standard input fed and both output streams read by platform::pump, a time limit.
// The exit, a crash and the end of the page end a run still going, with its group
// (platform::end_running_runs): an agent is often a shell and its children.
//
//   auto answer = ai::run_with_input(shell::command("claude").args({...}).cwd(folder), prompt);
//   if (!answer) ...answer.error()...   // "cannot start \"claude\": ...", the time-out text, or the tool's own words
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace lumra::ai {

struct RunLimits {
  // A tool still running after this long is ended with its whole group.
  std::chrono::milliseconds total{240'000};
  // Once the tool has ended, how long a helper it left holding its output streams
  // may keep them open before what was read is used.
  std::chrono::milliseconds drain{2'000};
};

// Past this many bytes on one stream the tool is ended and the run fails.
inline constexpr std::size_t max_tool_output = 64u << 20;
inline constexpr std::string_view output_too_large_text = "The provider's output is larger than 64 MiB.";
inline constexpr std::string_view timed_out_text = "The provider took too long and was stopped.";

// The tool's standard output (untrimmed) when it exits with status 0; otherwise
// an error text: its trimmed standard error, else its trimmed standard output,
// cut to 2000 characters.
std::expected<std::string, std::string> run_with_input(platform::Command tool, std::optional<std::string> input,
                                                       const RunLimits& limits = {});

// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace lumra::ai
