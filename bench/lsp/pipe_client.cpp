// The peer of the language-server benchmark: a server driven directly over two
// plain pipes, with the same framing, the same messages and the same sampling as
// the page does through the program.
//
//   pipe_client echo  SAMPLES BATCH -- SERVER ARGS...
//   pipe_client hover SAMPLES BATCH PROJECT FILE -- SERVER ARGS...
//
// Prints one JSON line {"median":ms,"p99":ms}: each sample is the mean round
// trip of BATCH sequential requests.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

// One running server with the parent's ends of its two pipes: `in` feeds the child's standard
// input, `out` carries its standard output. `buffer` keeps bytes that were read but not yet
// consumed, because a read can end inside a frame or bring the start of the next one.
struct Server {
  pid_t pid = 0;
  int in = -1, out = -1;
  std::string buffer;

  void send(const std::string& body) {
    std::string framed = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // A pipe write may take only part of a long frame, such as the didOpen with the whole file's
    // text, so each round continues from `done`.
    for (std::size_t done = 0; done < framed.size();) {
      ssize_t n = ::write(in, framed.data() + done, framed.size() - done);
      if (n <= 0) std::exit(2);
      done += static_cast<std::size_t>(n);
    }
  }
  // Blocks until the server has written something. End of file counts as a failure, so a server
  // that quits ends the run with code 3 instead of leaving receive() looping.
  void fill() {
    char chunk[8192];
    ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n <= 0) std::exit(3);
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::string receive() {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) fill();
    // The number is read after the first colon, so Content-Length has to be the first header. In
    // "Content-Length: 17", stoul skips the space, reads 17 and stops at the carriage return.
    std::size_t length = std::stoul(buffer.substr(buffer.find(':') + 1, end));
    buffer.erase(0, end + 4);
    while (buffer.size() < length) fill();
    std::string body = buffer.substr(0, length);
    // Only this body goes; bytes of a following frame stay for the next call.
    buffer.erase(0, length);
    return body;
  }
  void stop() {
    ::close(in);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The answer to request `id`, skipping the server's notifications.
  Json answer(int id) {
    for (;;) {
      Json message = Json::parse(receive());
      // A server may send requests of its own, whose ids can equal ours; the test for "method"
      // tells them from answers, and they are dropped unanswered.
      if (message.contains("id") && message["id"] == id && !message.contains("method")) return message;
    }
  }
};

Server spawn(char** argv, const std::string& cwd) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) || ::pipe(from_child)) std::exit(4);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // Without this the server would hold a write end of its own input pipe and could not see end of
  // file there.
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  Server server;
  // posix_spawnp returns the error number itself, hence the test against 0. The parent then closes
  // the child's ends: a write end kept open here would stop fill() from seeing end of file once
  // the server is gone.
  if (posix_spawnp(&server.pid, argv[0], &actions, nullptr, argv, environ) != 0) std::exit(5);
  ::close(to_child[0]);
  ::close(from_child[1]);
  server.in = to_child[1];
  server.out = from_child[0];
  return server;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Both counts need to be at least 1. The first 50 trips are not timed, which keeps start-up costs
// out of the samples.
template <class Trip>
void measure(int samples, int batch, Trip trip) {
  for (int i = 0; i < 50; ++i) trip();
  std::vector<double> means;
  for (int s = 0; s < samples; ++s) {
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) trip();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    means.push_back(took.count() / batch);
  }
  std::sort(means.begin(), means.end());
  double median = means[means.size() / 2];
  // With 200 samples the index is 198, the second largest mean; with 100 or fewer it is the
  // largest.
  double p99 = means[std::min(means.size() - 1, means.size() * 99 / 100)];
  std::cout << Json{{"median", median}, {"p99", p99}}.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  int dashes = 1;
  while (dashes < argc && std::string(argv[dashes]) != "--") ++dashes;
  if (argc < 4 || dashes + 1 >= argc) {
    std::cerr << "usage: pipe_client echo|hover SAMPLES BATCH [PROJECT FILE] -- SERVER ARGS...\n";
    return 1;
  }
  const std::string mode = argv[1];
  const int samples = std::atoi(argv[2]), batch = std::atoi(argv[3]);
  if (mode == "echo") {
    Server server = spawn(argv + dashes + 1, "");
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"bench/echo","params":{"text":"hello"}})";
    // The same id can serve each request because receive() takes the next frame unchecked, so the
    // server has to send exactly one frame per request.
    measure(samples, batch, [&] {
      server.send(body);
      server.receive();
    });
    server.stop();
  } else {
    const std::string project = argv[4], file = argv[5], uri = "file://" + file, text = file_text(file);
    Server server = spawn(argv + dashes + 1, project);
    int next = 1;
    server.send(Json{{"jsonrpc", "2.0"}, {"id", next}, {"method", "initialize"},
                     {"params", {{"processId", nullptr}, {"rootUri", "file://" + project},
                                 {"capabilities", Json::object()}}}}.dump());
    // Waits for id 1 and leaves 2 for the first hover. The protocol wants this answer before the
    // client sends anything further.
    server.answer(next++);
    server.send(Json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Json::object()}}.dump());
    server.send(Json{{"jsonrpc", "2.0"}, {"method", "textDocument/didOpen"},
                     {"params", {{"textDocument", {{"uri", uri}, {"languageId", "c"}, {"version", 1},
                                                   {"text", text}}}}}}.dump());
    // Diagnostics show that the server has worked through the opened file, so its first analysis
    // is not timed as part of a hover.
    for (;;) {
      Json message = Json::parse(server.receive());
      if (message.value("method", "") == "textDocument/publishDiagnostics") break;
    }
    // The last use of "add" in the file.
    std::size_t at = text.rfind("add"), line_start = text.rfind('\n', at) + 1;
    int line = static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    int character = static_cast<int>(at - line_start);
    measure(samples, batch, [&] {
      int id = next++;
      server.send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "textDocument/hover"},
                       {"params", {{"textDocument", {{"uri", uri}}},
                                   {"position", {{"line", line}, {"character", character}}}}}}.dump());
      server.answer(id);
    });
    server.stop();
  }
  return 0;
}
