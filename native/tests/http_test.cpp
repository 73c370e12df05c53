// The HTTPS layer against a loopback server: trust only through OpenSSL's default
// verify paths, host names checked, the caller's schemes, redirects and idle
// limit, and bodies handed over while they arrive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/http.hpp"
#include "support/https_server.hpp"

namespace http = lumra::platform::http;
using lumra::Json;
using lumra::test::header;
using lumra::test::HttpsServer;
using lumra::test::reply;
using ::testing::HasSubstr;

namespace {

// Each test gets its own loopback server, and SetUp puts that server's certificate file in
// SSL_CERT_FILE, which OpenSSL reads for its default verify paths. The client is therefore told
// nothing about the certificate through its options. The variable belongs to the whole process, so
// TearDown removes it before the next test sets its own.
class Http : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SSL_CERT_FILE", server.cert_file().c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  std::string url(std::string_view path) const { return server.origin() + std::string(path); }

  HttpsServer server;
};

// Limits the protocols to https for each caller, so tests that use it differ only in the redirect
// rule they name.
http::Options redirecting(http::Redirects how) {
  http::Options options;
  options.protocols = "https";
  options.redirects = how;
  return options;
}

TEST_F(Http, TrustsOnlyTheVerifyPathsAndChecksTheHostName) {
  server.routes({{"/x", reply(200, {"hi"})}});
  auto trusted = http::fetch({.url = url("/x")}, {});
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "hi");

  // The same server under a name its certificate does not carry.
  auto misnamed = http::fetch({.url = "https://localhost" + server.origin().substr(server.origin().rfind(':')) + "/x"}, {});
  ASSERT_FALSE(misnamed);
  EXPECT_THAT(misnamed.error(), HasSubstr("'localhost'"));

  // The server and its certificate are unchanged; only the trust is gone, so this failure shows
  // that the first fetch rested on the variable.
  unsetenv("SSL_CERT_FILE");
  auto untrusted = http::fetch({.url = url("/x")}, {});
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error(), HasSubstr("certificate"));
  // Both failures came before a request was sent: the server saw only the first fetch.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Http, SendsTheCallersRequestAndNothingOfItsOwn) {
  server.routes({{"/post", reply(201, {"made"})}});
  http::Options options;
  options.protocols = "https";
  auto made = http::fetch(
      {.method = "POST", .url = url("/post"), .headers = {"X-One: 1", "Content-Type: application/json"}, .body = "{}"},
      options);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->status, 201);
  options.user_agent = "agent/1";
  // With no method and no body given this goes out as a GET, which the second recorded request
  // confirms.
  ASSERT_TRUE(http::fetch({.url = url("/post")}, options));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["body"], "{}");
  EXPECT_EQ(header(requests[0], "X-One"), "1");
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
  // Comparing with nullopt asks that the header is absent, which is stricter than an empty value.
  EXPECT_EQ(header(requests[0], "User-Agent"), std::nullopt);
  EXPECT_EQ(header(requests[0], "Expect"), std::nullopt);
  EXPECT_EQ(requests[1]["method"], "GET");
  EXPECT_EQ(header(requests[1], "User-Agent"), "agent/1");

  // Dropping the five letters of "https" leaves "://host:port", so this is the same address under
  // plain http. The options allow https alone, and the count of 2 below shows that the request did
  // not get through.
  auto plain = http::fetch({.url = "http" + server.origin().substr(5) + "/post"}, options);
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error(), HasSubstr("\"http\""));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Http, RedirectsFollowTheCallersRule) {
  // A second server gives a second origin. SSL_CERT_FILE still names the first server's file, so
  // the fetch that reaches this one has to verify through that same file.
  HttpsServer other(&server);
  auto to = [](const std::string& where, int status = 302) {
    return reply(status, {"moved"}, {{"Location", where}});
  };
  server.routes({{"/same", to("/end")},
                 {"/keep", to("/end", 307)},
                 {"/away", to(other.origin() + "/end")},
                 {"/plain", to("http" + other.origin().substr(5) + "/end")},
                 {"/loop", to("/loop")},
                 {"/end", reply(200, {"done"})}});
  other.routes({{"/end", reply(200, {"elsewhere"})}});
  const http::Request post{
      .method = "POST", .url = "", .headers = {"Authorization: Bearer k", "X-Kept: 1"}, .body = "body"};
  // Copies the constant request each time, so a path set for one fetch cannot leak into the next.
  auto at = [&](std::string_view path) {
    http::Request request = post;
    request.url = url(path);
    return request;
  };

  auto same = http::fetch(at("/same"), redirecting(http::Redirects::same_origin));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->body, "done");
  auto kept = http::fetch(at("/keep"), redirecting(http::Redirects::same_origin));
  ASSERT_TRUE(kept) << kept.error();
  // With redirects off, the 302 is an ordinary reply: the fetch succeeds and hands over its status
  // and body.
  auto unfollowed = http::fetch(at("/same"), redirecting(http::Redirects::none));
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->body, "moved");

  // The refusal has to come before the other origin is contacted, so that server's record must
  // still be empty.
  auto refused = http::fetch(at("/away"), redirecting(http::Redirects::same_origin));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refused a redirect to another origin: " + other.origin() + "/end");
  EXPECT_TRUE(other.requests().empty());

  auto away = http::fetch(at("/away"), redirecting(http::Redirects::any));
  ASSERT_TRUE(away) << away.error();
  EXPECT_EQ(away->body, "elsewhere");
  // Allowing any origin does not widen the protocols: the target is plain http and the options
  // still say https alone.
  auto plain = http::fetch(at("/plain"), redirecting(http::Redirects::any));
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error(), HasSubstr("\"http\""));
  auto options = redirecting(http::Redirects::same_origin);
  // /loop points at itself, so two redirects are followed and the next one ends the fetch with an
  // error.
  options.max_redirects = 2;
  auto loop = http::fetch(at("/loop"), options);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "Maximum (2) redirects followed");

  // The record runs in fetch order: 0 is POST /same, 1 its follow-up to /end, 2 is POST /keep, 3
  // its follow-up, 4 the unfollowed /same. The indexes below depend on that order, so a new fetch
  // belongs after these.
  auto requests = server.requests();
  ASSERT_GE(requests.size(), 5u);
  // 302 turns the POST into a GET without body; 307 repeats it.
  EXPECT_EQ(requests[1]["method"], "GET");
  EXPECT_EQ(requests[1]["body"], "");
  EXPECT_EQ(header(requests[1], "Authorization"), "Bearer k");
  EXPECT_EQ(requests[3]["method"], "POST");
  EXPECT_EQ(requests[3]["body"], "body");
  // The credentials stay behind when the origin changes.
  auto elsewhere = other.requests();
  // Only the /away fetch with any origin allowed arrived here; the refused one and the plain http
  // one did not.
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(header(elsewhere[0], "Authorization"), std::nullopt);
  EXPECT_EQ(header(elsewhere[0], "X-Kept"), "1");
}

// Records the pieces; the first one lets the server send the rest.
class Pieces : public http::Receiver {
 public:
  Pieces(HttpsServer& server, bool read_body) : server_(server), read_body_(read_body) {}
  // Returning false here declines the body, so `body` should then not be called at all.
  bool status(long code) override {
    statuses.push_back(code);
    return read_body_;
  }
  bool body(std::string_view piece) override {
    // The release happens only from inside this call. A client that collected the whole reply
    // before handing it over would wait for a server that waits for it.
    if (pieces.empty()) server_.release("rest");
    pieces.emplace_back(piece);
    // The piece is stored before the test, so a `stop_after` of 1 keeps one piece and then stops.
    return pieces.size() < stop_after;
  }
  std::vector<long> statuses;
  std::vector<std::string> pieces;
  std::size_t stop_after = 100;

 private:
  HttpsServer& server_;
  bool read_body_;
};

TEST_F(Http, BodiesArriveWhileTheServerHoldsAndTheReceiverMayStop) {
  // A "wait" entry holds the reply until its name is released. Pieces releases "rest" alone, so
  // /held stays open and only the client can end it.
  server.routes({{"/stream", reply(200, {"one\n", Json{{"wait", "rest"}}, "two\n"})},
                 {"/held", reply(200, {"first\n", Json{{"wait", "never"}}, "late\n"})}});
  Pieces all(server, true);
  auto status = http::send({.url = url("/stream")}, {}, all);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(all.statuses, std::vector<long>{200});
  ASSERT_FALSE(all.pieces.empty());
  // Only the first piece has a known boundary, because the server pauses right after it. What
  // follows may come in several pieces and is compared joined.
  EXPECT_EQ(all.pieces[0], "one\n");
  std::string joined;
  for (const auto& piece : all.pieces) joined += piece;
  EXPECT_EQ(joined, "one\ntwo\n");

  Pieces first(server, true);
  first.stop_after = 1;
  status = http::send({.url = url("/held")}, {}, first);
  // A receiver that has had enough is no failure: the send still returns the status.
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(first.pieces, std::vector<std::string>{"first\n"});

  Pieces none(server, false);
  status = http::send({.url = url("/held")}, {}, none);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 200);
  EXPECT_TRUE(none.pieces.empty());
}

TEST_F(Http, IdleLimitEndsASilentReply) {
  // One byte arrives before the silence, so the limit must also apply in the middle of a body, not
  // just to the wait for a first byte.
  server.routes({{"/silent", reply(200, {"x", Json{{"wait", "never"}}})}});
  http::Options options;
  options.idle_limit = std::chrono::milliseconds(300);
  auto got = http::fetch({.url = url("/silent")}, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Operation timed out: nothing received for 300 milliseconds");
}

// Asks for a stop at the first piece; the server then sends nothing, so only the
// wait itself can notice it.
class StopAtFirstPiece : public http::Receiver {
 public:
  bool status(long) override { return true; }
  bool body(std::string_view piece) override {
    pieces.emplace_back(piece);
    // The method still returns true, so its return value cannot be what ends the transfer; only
    // the token can.
    stop.request_stop();
    return true;
  }
  std::stop_source stop;
  std::vector<std::string> pieces;
};

TEST_F(Http, AStopTokenEndsARequestThatWaits) {
  server.routes({{"/held", reply(200, {"first\n", Json{{"wait", "never"}}, "late\n"})}});
  StopAtFirstPiece receiver;
  http::Options options;
  options.stop = receiver.stop.get_token();
  auto status = http::send({.url = url("/held")}, options, receiver);
  ASSERT_FALSE(status);
  // A stop through the token is an error with its own text, unlike a receiver that returns false,
  // which leaves the send successful.
  EXPECT_EQ(status.error(), http::stopped_text);
  EXPECT_EQ(receiver.pieces, std::vector<std::string>{"first\n"});
}

TEST_F(Http, FetchKeepsABodyWithinItsLimits) {
  server.routes({{"/ok", reply(200, {"0123456789"})}, {"/bad", reply(500, Json::array({lumra::test::repeated("e")}))}});
  // The limits are inclusive: ten bytes under a limit of 10 arrive whole and uncut, while a limit
  // of 9 keeps "012345678" and sets `cut`. Being cut does not fail the fetch.
  const http::BodyLimits limits{.success = 10, .error = 4};
  auto fits = http::fetch({.url = url("/ok")}, {}, limits);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->body, "0123456789");
  EXPECT_FALSE(fits->cut);
  auto cut = http::fetch({.url = url("/ok")}, {}, {.success = 9});
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->body, "012345678");
  EXPECT_TRUE(cut->cut);
  // An endless error body: its start, and the transfer ends.
  auto error = http::fetch({.url = url("/bad")}, {}, limits);
  ASSERT_TRUE(error) << error.error();
  EXPECT_EQ(error->status, 500);
  EXPECT_EQ(error->body, "eeee");
  EXPECT_TRUE(error->cut);
  // A limit of 0 leaves the body empty, yet the status is still reported and the endless reply
  // still ends.
  auto unread = http::fetch({.url = url("/bad")}, {}, {.error = 0});
  ASSERT_TRUE(unread) << unread.error();
  EXPECT_EQ(unread->status, 500);
  EXPECT_EQ(unread->body, "");
}

// A unit is used only when it divides the size exactly: 1536 is one and a half KiB, so it stays in
// bytes, while 1 << 30 goes up to GiB rather than 1024 MiB.
TEST(HttpSizes, AreNamedInTheirLargestWholeUnit) {
  EXPECT_EQ(http::size_text(std::size_t(32) << 20), "32 MiB");
  EXPECT_EQ(http::size_text(std::size_t(64) << 10), "64 KiB");
  EXPECT_EQ(http::size_text(std::size_t(1) << 30), "1 GiB");
  EXPECT_EQ(http::size_text(1536), "1536 bytes");
  EXPECT_EQ(http::too_large_text(std::size_t(32) << 20), "The reply was larger than 32 MiB.");
}

}  // namespace
