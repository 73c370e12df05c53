#include "core/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "core/manifest.hpp"

namespace lumra::crash {

// The stack of the most recent throw on this thread: by the time a crash is caught
// the throwing frames are gone, so every throw notes where it came from.
thread_local std::string last_throw_trace;

namespace {


std::optional<std::filesystem::path>& crash_folder() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

unsigned long long now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0ULL : static_cast<unsigned long long>(seconds);
}

std::string location_text(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

std::string demangle_frame(const char* frame) {
  // Frames read "binary(mangled+0x1f) [0xaddr]"; make the symbol readable.
  std::string text(frame);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !readable) return text;
  return text.substr(0, open + 1) + readable.get() + text.substr(plus);
}

// Signal-safe pieces: a fatal signal cannot allocate safely, so the record is
// written with fixed buffers and backtrace_symbols_fd.
void signal_record(int fd, const char* name, unsigned long long seconds, void** frames, int count) {
  char head[160];
  int n = snprintf(head, sizeof head, "[unix %llu] panic: fatal signal %s at <signal>:0\n", seconds, name);
  if (n > 0) write_all(fd, std::string_view(head, static_cast<size_t>(n)));
  backtrace_symbols_fd(frames, count, fd);
  write_all(fd, "\n");
}

void on_fatal_signal(int signo) {
  void* frames[64];
  int count = backtrace(frames, 64);
  const char* name = sigabbrev_np(signo);
  unsigned long long seconds = now_seconds();
  signal_record(STDERR_FILENO, name ? name : "?", seconds, frames, count);
  write_all(STDERR_FILENO, "\n");
  if (const auto& folder = crash_folder()) {
    std::error_code ignored;
    std::filesystem::create_directories(*folder, ignored);
    int fd = ::open((*folder / "panic.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      signal_record(fd, name ? name : "?", seconds, frames, count);
      ::close(fd);
    }
  }
  signal(signo, SIG_DFL);
  raise(signo);
}

void on_terminate() {
  if (auto error = std::current_exception()) {
    record_exception(error);
  } else {
    write_record("panic", "<terminate>:0", capture_trace(1));
  }
  std::_Exit(101);
}

}  // namespace

Panic::Panic(std::string message, std::source_location where, std::string trace)
    : std::runtime_error(std::move(message)), where_(where), trace_(std::move(trace)) {}

void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), where, capture_trace(1));
}

std::optional<std::filesystem::path> folder_from_environment() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / ".local/share" / std::string(manifest::identifier);
}

void install_panic_log(std::optional<std::filesystem::path> folder) {
  crash_folder() = std::move(folder);
  std::set_terminate(on_terminate);
  for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
  }
  // A closed pipe to a child is an error to report, not a reason to die.
  signal(SIGPIPE, SIG_IGN);
}

std::string capture_trace(int skip) {
  void* frames[64];
  int count = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  std::string trace;
  for (int i = skip + 1, index = 0; i < count; ++i, ++index) {
    trace += std::to_string(index) + ": ";
    trace += symbols ? demangle_frame(symbols.get()[i]) : std::string("?");
    trace += '\n';
  }
  return trace;
}

std::string format_record(unsigned long long seconds, std::string_view message,
                          std::string_view location, std::string_view trace) {
  std::string record = "[unix " + std::to_string(seconds) + "] panic: ";
  record += message;
  record += " at ";
  record += location;
  record += '\n';
  record += trace;
  if (!record.ends_with('\n')) record += '\n';
  record += '\n';
  return record;
}

void write_record(std::string_view message, std::string_view location, std::string_view trace) {
  std::string record = format_record(now_seconds(), message, location, trace);
  write_all(STDERR_FILENO, record + "\n");
  const auto& folder = crash_folder();
  if (!folder) return;
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  int fd = ::open((*folder / "panic.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, record);
  ::close(fd);
}

std::optional<std::string> record_exception(std::exception_ptr error, std::source_location where) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    write_record(p.what(), location_text(p.where()), p.trace());
    return std::string(p.what());
  } catch (const std::exception& e) {
    write_record(e.what(), location_text(where), last_throw_trace);
    return std::string(e.what());
  } catch (...) {
    write_record("panic", location_text(where), last_throw_trace);
    return std::nullopt;
  }
}

std::string quote_message(std::string_view message) {
  std::string out = "\"";
  for (unsigned char c : message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace lumra::crash

// Linked with --wrap=__cxa_throw (see native/CMakeLists.txt).
extern "C" [[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));
extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  lumra::crash::last_throw_trace = lumra::crash::capture_trace(1);
  __real___cxa_throw(object, type, destroy);
}
