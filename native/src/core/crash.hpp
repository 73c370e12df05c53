#pragma once
// The crash log: every crash (an uncaught exception on one of our threads, a
// fatal signal, std::terminate) becomes one record on standard error and in panic.log.
#include <exception>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace lumra::crash {

// A crash raised on purpose: carries where it was raised. Its stack is the one kept
// for every throw (see record_exception) unless a trace is given here.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::source_location where, std::string trace = {});
  const std::source_location& where() const { return where_; }
  const std::string& trace() const { return trace_; }

 private:
  std::source_location where_;
  std::string trace_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// The crash folder rule: HOME, else USERPROFILE, joined with .local/share/<identifier>.
std::optional<std::filesystem::path> folder_from_environment();

// Installs the process-wide hooks (terminate, fatal signals, on the thread's
// alternate stack) and prepares the folder's texts for the signal handler.
void install_panic_log(std::optional<std::filesystem::path> folder);

std::string capture_trace(int skip = 0);

// "[unix T] panic: MESSAGE at LOCATION\nTRACE\n\n"
std::string format_record(unsigned long long seconds, std::string_view message,
                          std::string_view location, std::string_view trace);

// Writes one record to standard error and appends it to the crash log.
void write_record(std::string_view message, std::string_view location, std::string_view trace);

// Records the exception in flight (called from a catch block). Returns its text
// message, or nothing when it carries none. `where` names the catching site when
// the exception does not say where it was raised. The trace is the one of that
// exception's throw (raw frames are kept for every throw through our own code
// while the exception lives, and symbolised only here); an exception thrown
// inside a library comes with the catcher's stack and a line that says so.
std::optional<std::string> record_exception(std::exception_ptr error,
                                            std::source_location where = std::source_location::current());

// The crash message written the way the join error quotes it: double quotes, backslash escapes.
std::string quote_message(std::string_view message);

}  // namespace lumra::crash
