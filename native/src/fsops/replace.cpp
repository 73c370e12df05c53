/*
 * Replaces a query's matches in the files under a root, or in editors' unsaved text, line by line.
 * The pool's workers read a file, drop it early when its raw bytes cannot match, and build the new
 * text by letting the matcher pick lines and a Replacer rewrite them. Changed bytes go to disk
 * only while the file's stamp still equals the one taken at reading. Workers leave their results
 * in slots, from which a separate step gathers them into the final lists.
 */
#include "fsops/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>

#include "fsops/matcher.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace lumra::fsops {
namespace {

// The replacement cut into text and group references; group -1 inserts nothing.
struct Piece {
  std::string_view text;
  int group = -1;
};

// Digits are tried as a number first, so 0 is the whole match; a number above the expression's
// group count gives -1. Text that is not all digits is looked up as a name: $1x asks for a group
// called 1x, while ${1}x inserts group 1 and then x.
int group_named(std::string_view name, const re2::RE2& expression) {
  unsigned number = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (!name.empty() && error == std::errc() && end == name.data() + name.size())
    return number <= static_cast<unsigned>(expression.NumberOfCapturingGroups()) ? static_cast<int>(number) : -1;
  const auto& named = expression.NamedCapturingGroups();
  auto found = named.find(std::string(name));
  return found == named.end() ? -1 : found->second;
}

bool is_name_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "$$" is one dollar sign, "${name}" and "$name" (the longest run of letters,
// digits and underscores) a group by number or name; any other "$" stays.
std::vector<Piece> pieces_of(std::string_view replacement, const re2::RE2& expression) {
  // For a$$b$1 the pieces are a$, b, group 1 and an empty text: the doubled dollar closes a piece
  // after its first sign and skips the second. An unclosed ${ stays as written, since a brace is
  // no name byte.
  std::vector<Piece> pieces;
  std::size_t text_from = 0;
  std::size_t i = 0;
  auto reference = [&](std::size_t dollar, std::string_view name, std::size_t next) {
    pieces.push_back({replacement.substr(text_from, dollar - text_from)});
    pieces.push_back({{}, group_named(name, expression)});
    text_from = i = next;
  };
  while ((i = replacement.find('$', i)) != std::string_view::npos) {
    const std::size_t dollar = i;
    if (replacement.substr(dollar + 1).starts_with('$')) {
      pieces.push_back({replacement.substr(text_from, dollar + 1 - text_from)});
      text_from = i = dollar + 2;
    } else if (replacement.substr(dollar + 1).starts_with('{') &&
               replacement.find('}', dollar + 2) != std::string_view::npos) {
      std::size_t close = replacement.find('}', dollar + 2);
      reference(dollar, replacement.substr(dollar + 2, close - dollar - 2), close + 1);
    } else {
      std::size_t end = dollar + 1;
      while (end < replacement.size() && is_name_byte(replacement[end])) ++end;
      if (end == dollar + 1)
        i = dollar + 1;  // starts no reference: stays as written
      else
        reference(dollar, replacement.substr(dollar + 1, end - dollar - 1), end);
    }
  }
  pieces.push_back({replacement.substr(text_from)});
  return pieces;
}

// Skips UTF-8 continuation bytes, so the next search does not start inside a character. At the end
// of the text it returns size + 1, which is what ends the loop in Replacer::line.
std::size_t next_code_point(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// How many groups a match must report: the whole match and every group referred to.
int groups_used(const std::vector<Piece>& pieces) {
  // Starting at 0 keeps room for the whole match when no piece refers to a group; $3-$1 gives 4.
  int highest = 0;
  for (const auto& piece : pieces) highest = std::max(highest, piece.group);
  return highest + 1;
}

// Refers to the matcher's expression and to the replacement's bytes, so both must outlive it.
// line() overwrites found_ at each search and expand() reads it, so one object cannot serve two
// threads at once.
class Replacer {
 public:
  Replacer(const Matcher& matcher, std::string_view replacement)
      : expression_(matcher.expression()),
        pieces_(matcher.regex() && replacement.find('$') != std::string_view::npos
                    ? pieces_of(replacement, expression_)
                    : std::vector<Piece>{{replacement}}),
        groups_(groups_used(pieces_)),
        found_(static_cast<std::size_t>(groups_)) {}

  // Appends the line with its matches replaced: successive leftmost-first matches
  // of the line alone; after an empty match the search steps one character on,
  // and an empty match where the previous match ended does not count.
  std::uint64_t line(std::string_view content, std::string& out) {
    // With a* replaced by x, baac becomes xbxcx: an empty match at 0, aa from 1 to 3, the empty
    // match at 3 dropped because aa ended there, and a last one at 4. Each search gets the whole
    // line and an offset rather than the remaining text, so ^ and \b still see what stands before.
    std::uint64_t count = 0;
    std::size_t from = 0;
    std::size_t copied = 0;
    std::optional<std::size_t> last_end;
    while (from <= content.size() &&
           expression_.Match(content, from, content.size(), re2::RE2::UNANCHORED, found_.data(), groups_)) {
      const std::size_t begin = static_cast<std::size_t>(found_[0].data() - content.data());
      const std::size_t end = begin + found_[0].size();
      if (begin == end) {
        from = next_code_point(content, end);
        if (last_end == end) continue;
      } else {
        from = end;
      }
      last_end = end;
      out.append(content.substr(copied, begin - copied));
      expand(out);
      copied = end;
      ++count;
    }
    out.append(content.substr(copied));
    return count;
  }

 private:
  void expand(std::string& out) const {
    for (const auto& piece : pieces_) {
      if (piece.group < 0) {
        out.append(piece.text);
      } else {
        const auto& group = found_[static_cast<std::size_t>(piece.group)];  // empty when it took no part
        out.append(std::string_view(group.data(), group.size()));
      }
    }
  }

  // The constructor relies on this order of members: pieces_ needs expression_, groups_ needs
  // pieces_, and found_ is sized by groups_.
  const re2::RE2& expression_;
  std::vector<Piece> pieces_;
  int groups_;
  std::vector<re2::StringPiece> found_;
};

// Which folders a replace writes in hold any of the program's temporaries: each
// listed once, at its first write, rather than at every write.
class FoldersWithTemporaries {
 public:
  bool holds(int folder) {
    struct stat info {};
    if (::fstat(folder, &info) != 0) return true;
    // The lock spans the listing too: otherwise a second worker could read the false that
    // try_emplace puts in before the answer is known. Device and inode are the key, so separate
    // descriptors of one folder share an entry.
    std::lock_guard lock(mutex_);
    auto [known, fresh] = folders_.try_emplace({info.st_dev, info.st_ino}, false);
    if (fresh) known->second = platform::holds_temporaries(folder);
    return known->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, bool> folders_;
};

std::unexpected<std::string> left_alone(std::string_view why) {
  return std::unexpected(std::string(why) + "; it was left alone");
}

// Writes the file's new bytes as a save of it would (platform::overwrite_file),
// so that a crash or a full disk leaves the old file whole, and never over a file
// that changed since it was read.
std::expected<void, std::string> write_over(const text_files::Entry& file, const text_files::Stamp& read_as,
                                            std::string_view bytes, FoldersWithTemporaries& temporaries,
                                            const ReplaceSeams& seams) {
  constexpr std::string_view changed = "the file changed on disk during the replace";
  const int folder = file.folder->get();
  auto target = platform::open_writable(folder, file.name.c_str());
  if (!target) return platform::os_failure(target.error());
  if (text_files::stamp_of(target->info) != read_as) return left_alone(changed);
  platform::Overwrite how;
  // An in-place write that would first empty the file could leave it damaged.
  how.unreserved = platform::Unreserved::refuse;
  how.clear_left = temporaries.holds(folder);
  how.now = seams.now;
  // Looks the name up again instead of asking the open descriptor, so a file renamed into its
  // place is what gets compared, and a removed one counts as changed. The lambda refers to locals
  // and is valid only during this call.
  how.still_wanted = [&] {
    if (seams.before_check) seams.before_check(file.path);
    struct stat now {};
    return ::fstatat(folder, file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           text_files::stamp_of(now) == read_as;
  };
  auto written = platform::overwrite_file(folder, file.name, *target, bytes, how);
  if (written) return {};
  if (written.error() == ECANCELED) return left_alone(changed);
  if (written.error() == EOPNOTSUPP)
    return left_alone("it is written in place, and its file system cannot reserve the room for that first");
  return platform::os_failure(written.error());
}

// A none result is dropped before it reaches a slot; replaced also covers a dry run, edited means
// new text for an editor alone, and skipped a file that matches but is not UTF-8.
enum class Outcome { none, replaced, edited, skipped, failed };

struct FileResult {
  Outcome outcome = Outcome::none;
  std::string path;
  std::uint64_t count = 0;
  std::string text;  // the editor's new text, or the failure entry
};

bool any_line_matches(std::string_view text, const Matcher& matcher) {
  bool any = false;
  matcher.each_matching_line(text, [&](const Line&) {
    any = true;
    return false;
  });
  return any;
}

}  // namespace

// Stretches between matching lines are copied untouched, line ends included: in foo\r\nbar\n with
// bar replaced by x, the line is 5 to 8 and the result foo\r\nx\n. Callers must test the count
// first, as the text is empty when it is 0.
Replacement replace_in_text(std::string_view text, const Matcher& matcher, std::string_view replacement) {
  Replacement result;
  std::size_t copied = 0;
  std::optional<Replacer> replacer;
  matcher.each_matching_line(text, [&](const Line& line) {
    if (!replacer) {
      replacer.emplace(matcher, replacement);
      result.text.reserve(text.size() + text.size() / 8);
    }
    result.text.append(text.substr(copied, line.begin - copied));
    result.count += replacer->line(text.substr(line.begin, line.end - line.begin), result.text);
    copied = line.end;
    return true;
  });
  if (result.count == 0) return {};
  result.text.append(text.substr(copied));
  return result;
}

std::expected<Replaced, std::string> replace(const ReplaceRequest& request, ScanPool& pool,
                                             const ReplaceSeams& seams) {
  auto made = matcher(request.query, request.case_sensitive, request.regex);
  if (!made) return std::unexpected(made.error());
  Replaced replaced;
  if (!*made) return replaced;
  MatcherCopies matchers(std::move(**made), pool.workers());
  std::vector<std::string> buffers(pool.workers());
  std::vector<std::vector<FileResult>> slots(pool.window());
  FoldersWithTemporaries temporaries;
  const text_files::Scope scope = request.only ? text_files::Scope(*request.only) : text_files::Scope();

  auto outcome = [&](unsigned worker, const text_files::Entry& file) -> FileResult {
    auto& bytes = buffers[worker];
    auto stamp = text_files::read(file, bytes);
    if (!stamp) return {};
    const Matcher& matcher = matchers[worker];
    // An editor's unsaved text wins over the bytes on disk; its new text is handed back and the
    // file is not written.
    if (auto editor = request.unsaved.find(file.path); editor != request.unsaved.end()) {
      auto changed = replace_in_text(editor->second, matcher, request.replacement);
      if (!changed.count) return {};
      return {Outcome::edited, file.path, changed.count, std::move(changed.text)};
    }
    if (!matcher.may_match_raw(bytes)) return {};
    // Decoding puts replacement characters in, so writing such a text back would lose the original
    // bytes; the file is reported instead, and only when it holds a match.
    if (!text_files::is_utf8(bytes))
      return {any_line_matches(text_files::decoded(bytes), matcher) ? Outcome::skipped : Outcome::none, file.path};
    auto changed = replace_in_text(bytes, matcher, request.replacement);
    if (!changed.count) return {};
    if (!request.dry_run && changed.text != bytes) {
      if (auto written = write_over(file, *stamp, changed.text, temporaries, seams); !written)
        return {Outcome::failed, file.path, 0, file.path + ": " + written.error()};
    }
    return {Outcome::replaced, file.path, changed.count, {}};
  };
  auto work = [&](std::size_t slot, unsigned worker, const text_files::Entry& file) {
    FileResult result = outcome(worker, file);
    if (result.outcome != Outcome::none) slots[slot].push_back(std::move(result));
  };
  auto take = [&](std::size_t slot) {
    for (FileResult& result : slots[slot]) {
      switch (result.outcome) {
        case Outcome::none: break;
        case Outcome::edited:
          // The path is copied here because the shared case below moves it: an edited file is
          // listed in both places.
          replaced.unsaved.emplace_back(result.path, std::move(result.text));
          [[fallthrough]];
        case Outcome::replaced:
          replaced.files.push_back(std::move(result.path));
          replaced.replacements += result.count;
          break;
        case Outcome::skipped: replaced.skipped.push_back(std::move(result.path)); break;
        case Outcome::failed: replaced.failed.push_back(std::move(result.text)); break;
      }
    }
    // Emptied for the slot's next use; otherwise these results would be gathered twice.
    slots[slot].clear();
    return true;
  };
  pool.run(request.root, scope, work, take);
  return replaced;
}

}  // namespace lumra::fsops
