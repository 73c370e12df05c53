/*
 * Starts a Python HTTPS server as a child process and steers it through files in a temporary
 * folder: the routes it should serve, release markers and a log of the requests it received. Its
 * port arrives on standard output, so the constructor returns only once the address is known. The
 * free functions build route entries and look into logged requests.
 */
#include "support/https_server.hpp"

#include <strings.h>

#include <sstream>
#include <stdexcept>

#include "core/json_writer.hpp"

namespace lumra::test {

HttpsServer::HttpsServer(const HttpsServer* same_certificate)
    : cert_folder_(same_certificate ? same_certificate->cert_folder_ : folder_.path()) {
  // The system's interpreter (setup.sh installs it): a version manager's shim costs seconds.
  auto started = platform::Command("/usr/bin/python3")
                     .args({LUMRA_SOURCE_DIR "/native/tests/support/https_server.py", folder_.path(), cert_folder_})
                     .std_out(platform::Stdio::piped)
                     .spawn();
  if (!started) throw std::runtime_error("cannot start the HTTPS test server: " + started.error());
  server_.emplace(std::move(*started));
  std::string port;
  while (!port.ends_with('\n')) {
    auto chunk = server_->out().read_some(1);
    if (!chunk || chunk->empty()) throw std::runtime_error("the HTTPS test server did not start");
    port += *chunk;
  }
  port.pop_back();
  origin_ = "https://127.0.0.1:" + port;
}

HttpsServer::~HttpsServer() {
  (void)server_->kill();
  (void)server_->wait();
}

void HttpsServer::routes(const Json& table) {
  // Replaced in one step: the server reads the file at every request.
  put_file(folder_ / "routes.json.tmp", compact(table));
  // Both names lie in the same folder and so on one file system, which lets the rename swap the
  // file atomically; a request meets the old table or the new one, not half of one.
  std::rename((folder_ / "routes.json.tmp").c_str(), (folder_ / "routes.json").c_str());
}

void HttpsServer::release(std::string_view name) { put_file(folder_ / ("release-" + std::string(name)), ""); }

std::vector<Json> HttpsServer::requests() const {
  std::vector<Json> all;
  std::istringstream log(file_bytes(folder_ / "requests.jsonl"));
  for (std::string line; std::getline(log, line);) all.push_back(Json::parse(line));
  return all;
}

Json reply(int status, const Json& body, const Json& headers) {
  return Json{{"status", status}, {"headers", headers}, {"body", body}};
}

Json repeated(std::string_view text, std::optional<long> count) {
  Json piece = {{"repeat", text}};
  // Without a count the key is left out altogether and not set to null.
  if (count) piece["count"] = *count;
  return piece;
}

std::optional<std::string> header(const Json& request, std::string_view name) {
  for (const auto& pair : request.at("headers")) {
    const auto& key = pair.at(0).get_ref<const std::string&>();
    // The sizes are compared first because strncasecmp looks at name.size() characters only:
    // "Content" would otherwise match "Content-Type". Case is ignored, as in HTTP, and the first
    // of several equal headers wins.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
      return pair.at(1).get<std::string>();
  }
  return std::nullopt;
}

}  // namespace lumra::test
