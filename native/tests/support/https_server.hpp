#pragma once
// A loopback HTTPS server (python3, support/https_server.py) with a certificate
// made for this run and trusted only by whoever is given its `cert_file()`
// through SSL_CERT_FILE. It answers with scripted replies and logs every request.
//
//   HttpsServer server;
//   server.routes({{"/api/v1/models", reply(200, {R"({"data":[]})"})}});
//   ... request server.origin() + "/api/v1/models" with SSL_CERT_FILE=server.cert_file() ...
//   EXPECT_EQ(server.requests().at(0)["method"], "GET");
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "platform/process.hpp"
#include "support/temp_folder.hpp"

namespace lumra::test {

class HttpsServer {
 public:
  // `same_certificate`: serve with another server's certificate, so one trusted
  // file covers both.
  explicit HttpsServer(const HttpsServer* same_certificate = nullptr);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:PORT"
  const std::string& origin() const { return origin_; }
  std::string cert_file() const { return cert_folder_ + "/cert.pem"; }

  // {path: reply or [reply, ...]}; see https_server.py.
  void routes(const Json& table);
  // Lets replies held at {"wait": name} go on.
  void release(std::string_view name);
  // Every request so far: {"method", "path", "headers": [[name, value], ...], "body"}.
  std::vector<Json> requests() const;

 private:
  TempFolder folder_;
  std::string cert_folder_;
  std::optional<platform::Child> server_;
  std::string origin_;
};

// A scripted reply: status, body pieces (texts, {"hex": ...}, {"wait": name} or
// `repeated`), headers ({name: value}).
Json reply(int status, const Json& body = Json::array(), const Json& headers = Json::object());

// A body piece: `text` `count` times, or for as long as the client reads.
Json repeated(std::string_view text, std::optional<long> count = std::nullopt);

// The value of a request's header (first of that name, any case), or nothing.
std::optional<std::string> header(const Json& request, std::string_view name);

}  // namespace lumra::test
