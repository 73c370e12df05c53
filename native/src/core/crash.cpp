#include "core/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "core/manifest.hpp"
#include "platform/fd.hpp"
#include "platform/running_children.hpp"

namespace lumra::crash {
namespace {

constexpr int max_frames = 64;

// Where records go, prepared when the log is installed: the fatal-signal handler
// may not allocate (a crash inside malloc would deadlock), so it only runs mkdir,
// open, write and close on these texts.
struct Destination {
  std::vector<std::string> folders;  // the crash folder and its ancestors, outermost first
  std::string log;                   // panic.log in it; empty without a crash folder
};

Destination& destination() {
  static Destination prepared;
  return prepared;
}

Destination prepare(const std::optional<std::filesystem::path>& folder) {
  Destination made;
  if (!folder) return made;
  std::filesystem::path partial;
  for (const auto& part : *folder) {
    partial /= part;
    if (part != "/") made.folders.push_back(partial.native());
  }
  made.log = (*folder / "panic.log").native();
  return made;
}

// Signal-safe: makes the folders again (one may have been deleted meanwhile) and
// opens the log for appending; -1 when there is none.
int open_log() {
  const Destination& to = destination();
  if (to.log.empty()) return -1;
  for (const auto& folder : to.folders) ::mkdir(folder.c_str(), 0777);
  return ::open(to.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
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

// Symbols are looked up only here, when a record is written.
std::string symbolised(void* const* frames, int count) {
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  std::string trace;
  for (int i = 0; i < count; ++i) {
    trace += std::to_string(i) + ": ";
    trace += symbols ? demangle_frame(symbols.get()[i]) : std::string("?");
    trace += '\n';
  }
  return trace;
}

// The raw frames of each live exception thrown through our own code, tied to its
// object: a record shows the stack of that very throw or none, never another's.
struct ThrowTrace {
  const void* object = nullptr;
  void (*destroy)(void*) = nullptr;
  int count = 0;
  void* frames[max_frames];
};

constexpr std::size_t trace_slots = 64;
std::mutex traces_lock;
ThrowTrace traces[trace_slots];

// False when every slot is taken: that exception goes without a trace of its throw.
bool remember_throw(void* object, void (*destroy)(void*), void* const* frames, int count) {
  std::lock_guard hold(traces_lock);
  for (auto& slot : traces) {
    if (slot.object) continue;
    slot.object = object;
    slot.destroy = destroy;
    slot.count = count;
    std::memcpy(slot.frames, frames, sizeof(void*) * static_cast<std::size_t>(count));
    return true;
  }
  return false;
}

// Runs in place of the exception's destructor: its trace goes with it.
void forget_throw(void* object) {
  void (*destroy)(void*) = nullptr;
  {
    std::lock_guard hold(traces_lock);
    for (auto& slot : traces) {
      if (slot.object != object) continue;
      destroy = slot.destroy;
      slot = ThrowTrace{};
      break;
    }
  }
  if (destroy) destroy(object);
}

std::optional<std::string> throw_trace(const void* object) {
  void* frames[max_frames];
  int count = 0;
  {
    std::lock_guard hold(traces_lock);
    for (const auto& slot : traces) {
      if (slot.object != object) continue;
      count = slot.count;
      std::memcpy(frames, slot.frames, sizeof(void*) * static_cast<std::size_t>(count));
      break;
    }
  }
  if (count == 0) return std::nullopt;
  // The first frame is the throw hook itself.
  return symbolised(frames + 1, count - 1);
}

std::string trace_of(const void* object) {
  if (object)
    if (auto trace = throw_trace(object)) return *trace;
  return "(no trace was kept of this throw; the stack where it was caught follows)\n" + capture_trace(1);
}

// The record's first line without allocating: "[unix T] panic: fatal signal NAME at <signal>:0\n".
std::size_t signal_head(char* out, std::size_t room, const char* name, unsigned long long seconds) {
  std::size_t used = 0;
  auto put = [&](const char* text) {
    for (; *text && used < room; ++text) out[used++] = *text;
  };
  char digits[24];
  int length = 0;
  do {
    digits[length++] = static_cast<char>('0' + seconds % 10);
    seconds /= 10;
  } while (seconds && length < 23);
  char number[24];
  for (int i = 0; i < length; ++i) number[i] = digits[length - 1 - i];
  number[length] = '\0';
  put("[unix ");
  put(number);
  put("] panic: fatal signal ");
  put(name);
  put(" at <signal>:0\n");
  return used;
}

void write_signal_record(int fd, std::string_view head, void* const* frames, int count) {
  (void)platform::write_all(fd, head);
  backtrace_symbols_fd(frames, count, fd);
  (void)platform::write_all(fd, "\n");
}

void on_fatal_signal(int signo) {
  void* frames[max_frames];
  int count = backtrace(frames, max_frames);
  const char* name = sigabbrev_np(signo);
  char head[160];
  std::string_view line(head, signal_head(head, sizeof head, name ? name : "?", now_seconds()));
  write_signal_record(STDERR_FILENO, line, frames, count);
  (void)platform::write_all(STDERR_FILENO, "\n");
  if (platform::Fd log(open_log()); log) write_signal_record(log.get(), line, frames, count);
  platform::end_running_children();
  signal(signo, SIG_DFL);
  raise(signo);
}

void on_terminate() {
  if (auto error = std::current_exception()) {
    record_exception(error);
  } else {
    write_record("panic", "<terminate>:0", capture_trace(1));
  }
  platform::end_running_children();
  std::_Exit(101);
}

}  // namespace

Panic::Panic(std::string message, std::source_location where, std::string trace)
    : std::runtime_error(std::move(message)), where_(where), trace_(std::move(trace)) {}

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

std::optional<std::filesystem::path> folder_from_environment() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / ".local/share" / std::string(manifest::identifier);
}

void install_panic_log(std::optional<std::filesystem::path> folder) {
  destination() = prepare(folder);
  // The first call loads the unwinder, which allocates: not in the handler.
  void* warm_up[1];
  (void)backtrace(warm_up, 1);
  std::set_terminate(on_terminate);
  for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    // On the thread's alternate stack: a stack overflow still gets its record.
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
  }
  // A closed pipe to a child is an error to report, not a reason to die.
  signal(SIGPIPE, SIG_IGN);
}

std::string capture_trace(int skip) {
  void* frames[max_frames];
  int count = backtrace(frames, max_frames);
  int first = std::min(count, skip + 1);
  return symbolised(frames + first, count - first);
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
  (void)platform::write_all(STDERR_FILENO, record + "\n");
  platform::Fd log(open_log());
  if (log) (void)platform::write_all(log.get(), record);
}

std::optional<std::string> record_exception(std::exception_ptr error, std::source_location where) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    write_record(p.what(), location_text(p.where()),
                 p.trace().empty() ? trace_of(dynamic_cast<const void*>(&p)) : p.trace());
    return std::string(p.what());
  } catch (const std::exception& e) {
    write_record(e.what(), location_text(where), trace_of(dynamic_cast<const void*>(&e)));
    return std::string(e.what());
  } catch (...) {
    write_record("panic", location_text(where), trace_of(nullptr));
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

// Linked with --wrap=__cxa_throw (see native/CMakeLists.txt): raw frames only,
// which costs a stack walk and no symbol lookup.
extern "C" [[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));
extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  void* frames[lumra::crash::max_frames];
  int count = backtrace(frames, lumra::crash::max_frames);
  if (!lumra::crash::remember_throw(object, destroy, frames, count)) __real___cxa_throw(object, type, destroy);
  __real___cxa_throw(object, type, lumra::crash::forget_throw);
}
