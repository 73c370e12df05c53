#pragma once
// Reading a command's arguments by key, each into its kind. The first argument
// that does not decode ends the call with the invalid-args text; string values
// never appear in that text (records carry secrets). Decoding works on whole JSON
// values, so this header brings the full JSON library (core/app.hpp only declares it).
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace lumra {

// "invalid type: boolean `true`, expected a string" and its kin.
std::string mismatch(const Json& found, std::string_view expected);

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record's own field rules: the decoded value, or the mismatch detail.
template <class T>
using RecordReader = std::function<std::expected<T, std::string>(const Json&)>;

class Args {
 public:
  // `bytes`: the call carried a raw payload instead of a JSON value.
  Args(std::string_view command, const Json& value, bool bytes = false)
      : command_(command), value_(value), bytes_(bytes) {}

  std::string text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  std::map<std::string, std::string> text_map(std::string_view key) const;

  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_texts(std::string_view key) const;
  std::optional<std::map<std::string, std::string>> optional_text_map(std::string_view key) const;

  template <class T>
  T record(std::string_view key, const RecordReader<T>& reader) const {
    return take(key, reader(required(key)));
  }
  template <class T>
  std::optional<T> optional_record(std::string_view key, const RecordReader<T>& reader) const {
    const Json* member = optional(key);
    if (!member) return std::nullopt;
    return take(key, reader(*member));
  }

  std::string_view command() const { return command_; }

 private:
  const Json& required(std::string_view key) const;
  const Json* optional(std::string_view key) const;
  const Json* find(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string_view detail) const;
  template <class T>
  T take(std::string_view key, std::expected<T, std::string> read) const {
    if (!read) fail(key, read.error());
    return std::move(*read);
  }
  std::string_view command_;
  const Json& value_;
  bool bytes_;
};

// Field readers shared with records: the value, or the mismatch detail.
std::expected<std::string, std::string> read_text(const Json& v);
std::expected<bool, std::string> read_boolean(const Json& v);
std::expected<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max,
                                                        std::string_view name);
std::expected<std::vector<std::string>, std::string> read_texts(const Json& v);
std::expected<std::map<std::string, std::string>, std::string> read_text_map(const Json& v);

}  // namespace lumra
