/*
 * Searches a project's files line by line on the pool's threads. Each worker reads into its own
 * buffer, matches with its own matcher copy and adds hits to its batch's slot; the calling thread
 * then moves the slots into one list in walk order. An editor text replaces the file's bytes
 * before matching.
 */
#include "fsops/search.hpp"

#include "fsops/matcher.hpp"

namespace lumra::fsops {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Takes one whole UTF-8 sequence and strips its marker bits: C2 A0 gives 0x02 << 6 | 0x20 = 0xA0,
// a no-break space.
char32_t decode(std::string_view sequence) {
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

std::size_t sequence_after(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && is_continuation(text[end])) ++end;
  return end;
}

// Needs `end` above 0, since `end - 1` would wrap round.
std::size_t sequence_before(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && is_continuation(text[at])) --at;
  return at;
}

}  // namespace

std::string hit_text(std::string_view line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end) {
    std::size_t next = sequence_after(line, begin);
    if (!is_white_space(decode(line.substr(begin, next - begin)))) break;
    begin = next;
  }
  // A line of white space alone has brought `begin` up to `end` by now, so this loop is not
  // entered and the result is empty.
  while (end > begin) {
    std::size_t at = sequence_before(line, end);
    if (!is_white_space(decode(line.substr(at, end - at)))) break;
    end = at;
  }
  std::size_t cut = begin;
  for (std::size_t points = 0; cut < end && points < hit_text_limit; ++points) cut = sequence_after(line, cut);
  return std::string(line.substr(begin, cut - begin));
}

std::expected<std::vector<Hit>, std::string> search(const std::string& root, std::string_view query,
                                                    bool case_sensitive, bool regex, const EditorTexts& unsaved,
                                                    std::size_t limit, ScanPool& pool) {
  auto made = matcher(query, case_sensitive, regex);
  if (!made) return std::unexpected(made.error());
  std::vector<Hit> hits;
  if (!*made || limit == 0) return hits;
  MatcherCopies matchers(std::move(**made), pool.workers());
  std::vector<std::string> buffers(pool.workers());
  std::vector<std::vector<Hit>> slots(pool.window());

  auto work = [&](std::size_t slot, unsigned worker, const text_files::Entry& file) {
    auto& found = slots[slot];
    auto& bytes = buffers[worker];
    // A slot gathers the hits of a whole batch, and `take` keeps at most `limit` in all, so a full
    // slot needs no further file read.
    if (found.size() >= limit || !text_files::read(file, bytes)) return;
    const Matcher& matcher = matchers[worker];
    std::string decoded;
    std::string_view text = bytes;
    // The raw check looks at the disk bytes, which say nothing of an editor's text, so the
    // editor's text is looked up first.
    if (auto editor = unsaved.find(file.path); editor != unsaved.end())
      text = editor->second;
    else if (!matcher.may_match_raw(bytes))
      return;  // most files: neither checked nor decoded
    else if (!text_files::is_utf8(bytes))
      text = decoded = text_files::decoded(bytes);
    matcher.each_matching_line(text, [&](const Line& line) {
      found.push_back({file.path, static_cast<std::uint32_t>(line.number),
                       hit_text(text.substr(line.begin, line.end - line.begin))});
      return found.size() < limit;
    });
  };
  // With `limit` 3 and two slots of 2 hits, the second slot gives one hit and the false answer
  // ends the walk. The slot is emptied because a later batch reuses it.
  auto take = [&](std::size_t slot) {
    for (auto& hit : slots[slot]) {
      if (hits.size() == limit) break;
      hits.push_back(std::move(hit));
    }
    slots[slot].clear();
    return hits.size() < limit;
  };
  pool.run(root, {}, work, take);
  return hits;
}

}  // namespace lumra::fsops
