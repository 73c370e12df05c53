/*
 * Exercises the program's self-update from feed request to installed AppImage, against a loopback
 * HTTPS server and with freshly signed packages. The fixture owns the server, the signing key and
 * a folder holding the old release; a test sets the server's routes, runs a check, then compares
 * the dialogs shown, the requests received and the bytes on disk. Many tests drive the bridge
 * through run_bridge with an environment built by the fixture. Those that need state to last
 * across several checks, or that destroy the application, build it in this process with a
 * recording host and set the environment directly.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/bridge.hpp"
#include "main/states.hpp"
#include "support/bridge_runner.hpp"
#include "support/recording_host.hpp"
#include "support/https_server.hpp"
#include "support/temp_folder.hpp"
#include "support/unprivileged.hpp"
#include "support/update_release.hpp"
#include "updates/updates.hpp"

using lumra::App;
using lumra::Json;
using lumra::test::BridgeResult;
using lumra::test::BridgeSetup;
using lumra::test::file_bytes;
using lumra::test::header;
using lumra::test::HttpsServer;
using lumra::test::permissions;
using lumra::test::put_file;
using lumra::test::repeated;
using lumra::test::reply;
using lumra::test::run_bridge;
using lumra::test::SigningKey;
using lumra::test::tar_gz;
using lumra::test::TempFolder;

namespace {

// Serves both as the route key and as the expected request path, so the query string is part of
// the match.
const std::string feed_path = "/api/updates/lumra-ide/linux/x86_64/0.1.0-build.35?build=35";

// Two digits per byte, high half first: 'p' is 0x70 and gives "70". Going through unsigned char
// keeps bytes from 0x80 up from becoming negative indexes.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

Json dialog(std::string_view title, std::string_view kind, std::string text, Json buttons = {"OK"}) {
  return {{"dialog", {{"title", title}, {"kind", kind}, {"text", std::move(text)}, {"buttons", std::move(buttons)}}}};
}

// Takes the version as displayed, without a leading "v": a manifest offering "v0.2.0" is expected
// to show "0.2.0".
Json update_ready(std::string_view version) {
  return dialog("Update ready", "info",
                "Lumra IDE " + std::string(version) +
                    " is ready. Restart now to finish updating. Or keep working and restart later.",
                {"Restart Now", "Later"});
}

// The error text follows a blank line, which is where the tests cut the dialog apart to get the
// error back.
Json check_failed(const std::string& error) {
  return dialog("Update check failed", "warning",
                "Lumra IDE couldn't check for updates. Check your connection and try again.\n\n" + error);
}

// A feed on a loopback server, the AppImage it updates and the key releases are signed with.
class UpdateFeed : public ::testing::Test {
 protected:
  // Starts a check with `start` against a feed that never replies, destroys the
  // application once the feed was asked, and sees that nothing was reported: a stopped
  // check never sees the feed's late reply.
  void destroy_while_the_feed_waits(const std::function<void(lumra::App&)>& start) {
    // The application runs in this process here, so the settings go into the real environment, and
    // must be there before make_app.
    for (const auto& [name, value] : setup().env) ::setenv(name.c_str(), value.c_str(), 1);
    // The wait comes before the body, so the request is logged by the server while the client gets
    // no answer.
    server.routes({{feed_path, reply(200, Json::array({Json{{"wait", "never"}}, "{}"}))}});
    lumra::test::RecordingHost host;
    auto program = lumra::make_app(host);
    // Failed checks log an "[updates]" line to stderr, so capturing it shows whether the stopped
    // check reported itself as a failure.
    testing::internal::CaptureStderr();
    start(*program);
    // Polls for up to 6000 times 10 ms, about a minute. Destroying the application before the
    // request arrived would not test a waiting check.
    for (int tries = 0; tries < 6000 && server.requests().empty(); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(paths(), std::vector<std::string>{feed_path});
    // Has to come before the captured text is read, so that anything logged during shutdown is
    // counted too.
    program.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(host.dialogs().empty());
  }

  void SetUp() override {
    // The mode set next, 0751, is an unusual one, so a test that finds it after an install knows
    // it was carried over from the old file and is not a default.
    put_file(app, "old release");
    ::chmod(app.c_str(), 0751);
  }

  // The update URL gets two extra trailing slashes on purpose: requests are still expected at
  // feed_path with its single leading slash, so the base must be trimmed before the path is joined
  // on.
  BridgeSetup setup(std::string_view answer = "Restart Now") const {
    return {{{"APPIMAGE", app},
             {"LUMRA_UPDATES_URL", server.origin() + "//"},
             {"SSL_CERT_FILE", server.cert_file()},
             {"LUMRA_TEST_UPDATE_PUBKEY", key.pubkey()},
             {"LUMRA_TEST_DIALOG_ANSWER", std::string(answer)}},
            {},
            {}};
  }

  std::string package_url() const { return server.origin() + "/pkg"; }

  // Routes for a flat manifest offering `version`, and for its package at /pkg.
  Json offer(std::string_view version, std::string_view package, std::string signature, std::string url = "") const {
    // An empty `url` means the package on this server. The signature is passed in as given, so
    // tests can offer one that is malformed or made for something else.
    Json manifest = {{"version", version},
                     {"pub_date", "2024-05-01T12:00:00Z"},
                     {"url", url.empty() ? package_url() : url},
                     {"signature", std::move(signature)}};
    // The package travels as hex because an archive's bytes need not be valid text for a JSON
    // string.
    return {{feed_path, reply(200, {manifest.dump()})}, {"/pkg", reply(200, Json::array({Json{{"hex", hex(package)}}}))}};
  }
  // The version goes into the signed text exactly as the manifest spells it, "v" included:
  // offering "v0.2.0" signs "version:v0.2.0".
  Json offer_signed(std::string_view version, std::string_view package) const {
    return offer(version, package, key.signature(package, "timestamp:1\tversion:" + std::string(version)));
  }

  // The command itself succeeds with null even when the check fails; failures show up in the
  // notices and the error log, which callers examine.
  BridgeResult check(const BridgeSetup& with) const {
    auto run = run_bridge({{"check_for_updates"}}, with);
    EXPECT_EQ(run.outcome(1), R"({"ok":null})") << run.errors;
    return run;
  }

  // Every name in the AppImage's folder.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
      all.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted to compare equal to a
    // fixed list.
    std::sort(all.begin(), all.end());
    return all;
  }

  // Paths come in the order of the server's log, which keeps growing when routes are replaced, so
  // a later check's requests follow those of earlier ones.
  std::vector<std::string> paths() const {
    std::vector<std::string> all;
    for (const auto& request : server.requests()) all.push_back(request["path"]);
    return all;
  }

  HttpsServer server;
  SigningKey key;
  TempFolder folder;
  // Initialised from `folder`, so it must stay declared after it.
  std::string app = folder / "Lumra.AppImage";
};

TEST_F(UpdateFeed, WithoutAnAppImageNothingIsAsked) {
  auto with = setup();
  with.remove.push_back("APPIMAGE");
  // The entry from setup() has to go as well as being listed for removal, since an empty value
  // would still count as running from an AppImage.
  with.env.erase("APPIMAGE");
  EXPECT_TRUE(check(with).notices.empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateFeed, NoContentAndTheSameVersionAreUpToDate) {
  const Json up_to_date = dialog("You're up to date", "info", "Lumra IDE 0.1.0-build.35 is the newest version.");
  server.routes({{feed_path, reply(204)}});
  auto with = setup();
  with.env["APPIMAGE"] = "";  // present counts, whatever its value
  EXPECT_EQ(check(with).notices, std::vector<Json>{up_to_date});
  // The same version is up to date whatever its package URL.
  server.routes(offer("v0.1.0-build.35", "x", "S", "http://127.0.0.1:1/pkg"));
  // The offered package has a plain http URL and a meaningless signature, so a check that looked
  // past the equal version would have shown a warning instead.
  EXPECT_EQ(check(setup()).notices, std::vector<Json>{up_to_date});

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], feed_path);
  EXPECT_EQ(header(requests[0], "Accept"), "application/json");
  EXPECT_EQ(header(requests[0], "User-Agent"), "lumra-ide-updater/0.1.0-build.35");
}

TEST_F(UpdateFeed, EveryFailedCheckIsLoggedAndShown) {
  std::string plain_http_pkg = "http://" + server.origin().substr(8) + "/pkg";
  // The version equals the running one, yet an error is expected: a missing platform entry is
  // reported before the versions are compared.
  Json other_platform = {{"version", "0.1.0-build.35"},
                         {"platforms", {{"darwin-aarch64", {{"url", "https://x.example/"}, {"signature", "S"}}}}}};
  // Signs the right bytes for the right version, leaving the key as the one thing wrong.
  SigningKey stranger;
  // Each case changes setup() only through `env`, and `paths` holds just the requests that case
  // causes. It is empty where the check must stop before any HTTP request, as with a refused
  // certificate, and includes "/pkg" only where the fault shows after the package was requested.
  struct Case {
    const char* name;
    Json routes;
    std::map<std::string, std::string> env;
    std::string error;  // the start of the error text
    std::vector<std::string> paths;
  } cases[] = {
      {"http endpoint", {}, {{"LUMRA_UPDATES_URL", "http://127.0.0.1:1"}},
       "The configured updater endpoint must use a secure protocol like `https`.", {}},
      {"empty base", {}, {{"LUMRA_UPDATES_URL", ""}},
       "bad update URL /api/updates/lumra-ide/{{target}}/{{arch}}/{{current_version}}?build=35: relative URL "
       "without a base",
       {}},
      {"untrusted certificate", {{feed_path, reply(204)}}, {{"SSL_CERT_FILE", folder / "none.pem"}},
       "error sending request for url (" + server.origin() + feed_path + "): SSL certificate problem", {}},
      {"feed 404", {{feed_path, reply(404)}}, {}, "Could not fetch a valid release JSON from the remote", {feed_path}},
      {"not JSON", {{feed_path, reply(200, {"<html>"})}}, {},
       "error decoding response body for url (" + server.origin() + feed_path + "): parse error", {feed_path}},
      {"no platform entry", {{feed_path, reply(200, {other_platform.dump()})}}, {},
       "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object",
       {feed_path}},
      {"no signature", {{feed_path, reply(200, {R"({"version":"0.2.0","url":"https://127.0.0.1:1/pkg"})"})}}, {},
       "the `signature` field was not set on the updater response", {feed_path}},
      {"package over http", offer("0.2.0", "new", "S", plain_http_pkg), {},
       "The update package URL must use https: " + plain_http_pkg, {feed_path}},
      {"package 404", [&] { Json r = offer_signed("0.2.0", "new"); r["/pkg"] = reply(404); return r; }(), {},
       "`Download request failed with status: 404 Not Found`", {feed_path, "/pkg"}},
      {"another key", offer("0.2.0", "new", stranger.signature("new", "version:0.2.0")), {},
       "The signature was created with a different key than the one provided", {feed_path, "/pkg"}},
      {"signed for another version", offer("0.2.0", "new", key.signature("new", "version:0.3.0")), {},
       "The update was signed for version 0.3.0 but the update endpoint announced version 0.2.0.",
       {feed_path, "/pkg"}},
      {"endless feed", {{feed_path, reply(200, Json::array({repeated(" ")}))}}, {},
       "The reply was larger than 32 MiB.", {feed_path}},
  };
  for (const auto& c : cases) {
    server.routes(c.routes);
    // The request log is shared by all cases, so its length is noted here and only the part beyond
    // it is compared below.
    size_t seen = server.requests().size();
    auto with = setup();
    for (const auto& [name, value] : c.env) with.env[name] = value;
    auto run = check(with);
    ASSERT_EQ(run.notices.size(), 1u) << c.name;
    std::string text = run.notices[0]["dialog"]["text"];
    std::string error = text.substr(text.find("\n\n") + 2);
    // Only the start is fixed, because the TLS and JSON libraries may word the rest differently.
    // The next check rebuilds the whole dialog from the actual error, so title, kind, buttons and
    // lead text are still matched exactly.
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    EXPECT_EQ(run.notices[0], check_failed(error)) << c.name;
    EXPECT_NE(run.errors.find("[updates] " + error + "\n"), std::string::npos) << c.name << ": " << run.errors;
    auto all = paths();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()), c.paths) << c.name;
    EXPECT_EQ(file_bytes(app), "old release") << c.name;
  }
}

TEST_F(UpdateFeed, ASignedReleaseIsOfferedAndRestartNowInstallsIt) {
  server.routes(offer_signed("v0.2.0", "new release"));
  auto run = check(setup("Restart Now"));
  // The order matters: the offer is shown first, and the restart is requested only after it was
  // accepted.
  EXPECT_EQ(run.notices, (std::vector<Json>{update_ready("0.2.0"), Json{{"restart", true}}})) << run.errors;
  EXPECT_EQ(file_bytes(app), "new release");
  EXPECT_EQ(permissions(app), 0751u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/pkg");
  EXPECT_EQ(header(requests[1], "Accept"), "application/octet-stream");
  EXPECT_EQ(header(requests[1], "User-Agent"), "lumra-ide-updater/0.1.0-build.35");
}

TEST_F(UpdateFeed, AnOlderReleaseOrOneDifferingInBuildMetadataIsAnUpdate) {
  // One version is lower, and the other ranks equal to the running one because semantic versioning
  // ignores build metadata in precedence. Both must be offered, so the test is for a different
  // version, not a higher one.
  for (std::string version : {"0.0.9", "0.1.0-build.35+x"}) {
    server.routes(offer_signed(version, "release " + version));
    auto run = check(setup("Later"));
    EXPECT_EQ(run.notices, std::vector<Json>{update_ready(version)}) << run.errors;
    EXPECT_EQ(file_bytes(app), "old release");
  }
}

TEST_F(UpdateFeed, ArchivesInstallTheirAppImageEntryOrFailIntact) {
  // The first entry has a matching suffix but is a symlink pointing at "victim". It must be passed
  // over for the regular file, which is found although it lies in a subfolder and has another name
  // than the installed AppImage.
  std::string archive = tar_gz(Json::array({
      {{"name", "../evil.AppImage"}, {"type", "symlink"}, {"target", folder / "victim"}},
      {{"name", "release/Lumra-0.2.0.AppImage"}, {"content", "archived release"}},
  }));
  server.routes(offer_signed("0.2.0", archive));
  auto run = check(setup());
  EXPECT_EQ(run.notices.back(), (Json{{"restart", true}})) << run.errors;
  EXPECT_EQ(file_bytes(app), "archived release");
  EXPECT_EQ(permissions(app), 0751u);

  // The first half replaced the AppImage, so the old content is put back before testing that a
  // failed install leaves it alone.
  put_file(app, "old release");
  // The signature is valid, so the release is still offered; the missing AppImage entry comes to
  // light only at the install, which gives an offer followed by a failure and no restart.
  server.routes(offer_signed("0.2.0", tar_gz(Json::array({{{"name", "README"}, {"content", "x"}}}))));
  run = check(setup());
  const std::string error = "binary for the current target not found in the archive";
  EXPECT_EQ(run.notices, (std::vector<Json>{update_ready("0.2.0"),
                                           dialog("Update failed", "warning",
                                                  "The update couldn't be installed.\n\n" + error)}));
  EXPECT_NE(run.errors.find("[updates] install failed: " + error + "\n"), std::string::npos) << run.errors;
  EXPECT_EQ(file_bytes(app), "old release");
  EXPECT_FALSE(std::filesystem::exists(folder / "victim"));
}

TEST_F(UpdateFeed, LaterKeepsThePackageAndAFailedInstallFetchesItAgain) {
  // One application has to live through all the checks below, because the pending package is kept
  // in its state.
  for (const auto& [name, value] : setup().env) ::setenv(name.c_str(), value.c_str(), 1);
  lumra::test::RecordingHost host;
  auto program = lumra::make_app(host);
  App& app_handle = *program;
  // Set before the first check, since the packages are signed with the fixture's own key.
  app_handle.state<lumra::updates::Updates>().pubkey = key.pubkey();
  server.routes(offer_signed("0.2.0", "new release"));
  auto titles = [&host] {
    std::vector<std::string> all;
    for (const auto& shown : host.dialogs()) all.push_back(shown.title);
    return all;
  };

  host.answer_dialogs("Later");
  lumra::updates::check(app_handle, true);
  lumra::updates::check(app_handle, false);  // pending: silent
  lumra::updates::check(app_handle, true);   // pending: asks again
  // Three checks gave two dialogs and a single download: the silent one showed nothing and the
  // repeated question reused the package.
  EXPECT_EQ(titles(), (std::vector<std::string>{"Update ready", "Update ready"}));
  EXPECT_EQ(paths(), (std::vector<std::string>{feed_path, "/pkg"}));

  // With no AppImage at its path the install has nothing to replace and must fail.
  std::filesystem::remove(app);
  host.answer_dialogs("Restart Now");
  lumra::updates::check(app_handle, true);
  // The install goes on after check() returns. Four counts the two earlier offers, this offer and
  // the failure.
  host.wait_for_dialogs(4);
  lumra::updates::wait_for_installs(app_handle);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Update ready", "Update ready", "Update ready", "Update failed"}));
  // Still the two requests from the first check, so the failed install used the package already
  // held.
  EXPECT_EQ(paths().size(), 2u);

  put_file(app, "old release");
  lumra::updates::check(app_handle, true);
  host.wait_for_restarts(1);
  lumra::updates::wait_for_installs(app_handle);
  // The failure dropped the held package, so this check asked the feed and downloaded again,
  // doubling the list.
  EXPECT_EQ(paths(), (std::vector<std::string>{feed_path, "/pkg", feed_path, "/pkg"}));
  EXPECT_EQ(file_bytes(app), "new release");
}

TEST_F(UpdateFeed, APackageOverItsLimitIsRefusedWhileItArrivesAndLeavesNothing) {
  for (const auto& [name, value] : setup().env) ::setenv(name.c_str(), value.c_str(), 1);
  lumra::test::RecordingHost host;
  auto program = lumra::make_app(host);
  auto& updates = program->state<lumra::updates::Updates>();
  updates.pubkey = key.pubkey();
  // 1 << 20 is 1048576 bytes, the "1 MiB" of the expected message.
  updates.package_limit = 1 << 20;
  host.answer_dialogs("Later");

  Json endless = offer_signed("0.2.0", "new release");
  // This body has no end, so the check can only return if the limit is applied while bytes arrive.
  // The signature, made for other bytes, is not what gets reported.
  endless["/pkg"] = reply(200, Json::array({repeated("p")}));
  server.routes(endless);
  lumra::updates::check(*program, true);
  ASSERT_EQ(host.dialogs().size(), 1u);
  EXPECT_EQ(host.dialogs()[0].text.substr(host.dialogs()[0].text.find("\n\n") + 2),
            "The update package was larger than 1 MiB.");
  EXPECT_EQ(names(), std::vector<std::string>{"Lumra.AppImage"});

  // One of exactly the limit is taken, and waits in no file of a name.
  const std::string whole(1 << 20, 'w');
  // The limit is inclusive: 1048576 bytes pass where anything longer is refused.
  server.routes(offer_signed("0.2.0", whole));
  lumra::updates::check(*program, true);
  ASSERT_EQ(host.dialogs().size(), 2u);
  EXPECT_EQ(host.dialogs()[1].title, "Update ready");
  EXPECT_EQ(names(), std::vector<std::string>{"Lumra.AppImage"});
  // Installs the package kept after "Later" without asking again, so no further answer from the
  // host is needed.
  lumra::updates::install_and_restart(*program);
  EXPECT_EQ(file_bytes(app), whole);
  EXPECT_EQ(permissions(app), 0751u);
  EXPECT_EQ(names(), std::vector<std::string>{"Lumra.AppImage"});
}

// Every name in a folder; empty when it cannot be listed.
std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> all;
  std::error_code ignored;
  // With an error code the iterator for a missing or unreadable folder equals the end, so the loop
  // is skipped instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) all.push_back(entry.path().filename());
  return all;
}

// An AppImage in a folder the user cannot write: the package waits in the user's cache
// folder for this program, "Update ready" is shown, and the install's failure is told.
TEST_F(UpdateFeed, AFolderTheUserCannotWriteDownloadsIntoTheCacheAndFailsAtTheInstall) {
  // Root ignores permission bits, which would make the read-only folder writable. When the test
  // was rerun as another user, that run did the checking and this one has nothing left to do.
  if (lumra::test::rerun_unprivileged()) return;
  server.routes(offer_signed("0.2.0", "new release"));
  // The cache folders need a parent of their own, as `folder` is about to refuse new files.
  TempFolder homes;
  // Without the write bit no name can be added, removed or replaced in the folder, while the
  // AppImage can still be read.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
  const std::string denied = "Permission denied (os error 13)";
  const std::vector<Json> offered_then_failed = {
      update_ready("0.2.0"), dialog("Update failed", "warning", "The update couldn't be installed.\n\n" + denied)};
  // The cases walk the order of choice for the cache folder: an absolute XDG_CACHE_HOME wins; an
  // empty, relative or absent one falls back to .cache under HOME; with neither, or with a folder
  // that cannot be created, there is no place for the download.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> remove;
    std::string cache;  // the folder made for the package; "" when there is none
  } cases[] = {
      {"XDG_CACHE_HOME", {{"XDG_CACHE_HOME", homes / "xdg"}, {"HOME", homes / "a"}}, {}, homes / "xdg/dev.lumra.ide"},
      {"empty XDG_CACHE_HOME", {{"XDG_CACHE_HOME", ""}, {"HOME", homes / "b"}}, {}, homes / "b/.cache/dev.lumra.ide"},
      {"relative XDG_CACHE_HOME", {{"XDG_CACHE_HOME", "xdg"}, {"HOME", homes / "c"}}, {},
       homes / "c/.cache/dev.lumra.ide"},
      {"no XDG_CACHE_HOME", {{"HOME", homes / "d"}}, {"XDG_CACHE_HOME"}, homes / "d/.cache/dev.lumra.ide"},
      {"no cache folder", {}, {"XDG_CACHE_HOME", "HOME"}, ""},
      {"a cache folder that cannot be made", {{"XDG_CACHE_HOME", folder / "cache"}}, {}, ""},
  };
  for (const auto& c : cases) {
    auto with = setup("Restart Now");
    for (const auto& [name, value] : c.env) with.env[name] = value;
    // The comma makes both steps the loop's single statement: the value from the case or setup()
    // goes, and the name is listed for removal.
    for (const auto& name : c.remove) with.env.erase(name), with.remove.push_back(name);
    auto run = check(with);
    // With nowhere to put the package, the download fails inside the check, so the user sees a
    // failed check and no offer. In the other cases the same error appears only at the install.
    if (c.cache.empty()) {
      EXPECT_EQ(run.notices, std::vector<Json>{check_failed(denied)}) << c.name << run.errors;
    } else {
      EXPECT_EQ(run.notices, offered_then_failed) << c.name << run.errors;
      EXPECT_NE(run.errors.find("[updates] install failed: " + denied + "\n"), std::string::npos) << c.name;
      EXPECT_TRUE(std::filesystem::is_directory(c.cache)) << c.name;
      // The folder made for the package stays behind, but the package leaves no name in it.
      EXPECT_EQ(names_in(c.cache), std::vector<std::string>{}) << c.name;
    }
    EXPECT_EQ(file_bytes(app), "old release") << c.name;
    EXPECT_EQ(names(), std::vector<std::string>{"Lumra.AppImage"}) << c.name;
  }

  // An automatic check offers it the same way.
  for (const auto& [name, value] : setup().env) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (homes / "automatic").c_str(), 1);
  lumra::test::RecordingHost host;
  auto program = lumra::make_app(host);
  program->state<lumra::updates::Updates>().pubkey = key.pubkey();
  host.answer_dialogs("Restart Now");
  // False makes this an automatic check, which still shows both the offer and the failed install.
  lumra::updates::check(*program, false);
  auto shown = host.wait_for_dialogs(2);
  // The dialog can appear before the install has wound up, so this is awaited before the files are
  // examined.
  lumra::updates::wait_for_installs(*program);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Update ready");
  EXPECT_EQ(shown[1].title, "Update failed");
  EXPECT_EQ(shown[1].text, "The update couldn't be installed.\n\n" + denied);
  EXPECT_EQ(file_bytes(app), "old release");
  EXPECT_EQ(names(), std::vector<std::string>{"Lumra.AppImage"});
  EXPECT_EQ(names_in(homes / "automatic/dev.lumra.ide"), std::vector<std::string>{});

  // Once the folder takes files again, the package from the cache installs whole.
  host.answer_dialogs("Later");
  // The earlier failure dropped its package, so this check downloads anew into the cache folder
  // and holds the package while the AppImage's folder is still read-only.
  lumra::updates::check(*program, false);
  ::unsetenv("XDG_CACHE_HOME");
  // Two dialogs from the failed round and one new offer.
  ASSERT_EQ(host.dialogs().size(), 3u);
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  // The bytes now come from the cache folder into the AppImage's folder, and the result must still
  // have the old file's mode and leave no helper file beside it.
  lumra::updates::install_and_restart(*program);
  EXPECT_EQ(host.restarts(), 1);
  EXPECT_EQ(file_bytes(app), "new release");
  EXPECT_EQ(permissions(app), 0751u);
  EXPECT_EQ(names(), std::vector<std::string>{"Lumra.AppImage"});
}

// How far the process has written into an unnamed file in `folder`; 0 while it has none.
long written_beside(pid_t pid, const std::string& folder) {
  // Looks through the process's open descriptors, since a file without a name cannot be found by
  // listing the folder. If the process has gone, the listing is empty and the result is 0.
  std::error_code ignored;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ignored);
    // Linux shows an unnamed temporary file as its folder, "/#", an inode number and " (deleted)",
    // for example "/tmp/x/#123 (deleted)". Both ends are tested, so ordinary files open in the
    // folder are skipped.
    if (!target.starts_with(folder + "/#") || !target.ends_with(" (deleted)")) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd.path().filename().string());
    // The offset is on a line such as "pos:", a tab and 65536; four characters are cut off and
    // stol skips the tab.
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("pos:")) return std::stol(line.substr(4));
  }
  return 0;
}

TEST_F(UpdateFeed, AKilledDownloadLeavesNothingBesideTheAppImage) {
  Json held = offer_signed("0.2.0", "new release");
  // Sends 65536 bytes and then stalls, so the download is certain to be unfinished when the
  // process is killed.
  held["/pkg"] = reply(200, Json::array({repeated("p", 1 << 16), Json{{"wait", "never"}}}));
  server.routes(held);
  TempFolder elsewhere;
  auto with = setup();
  // Named once written, so the test never reads a half-made file.
  const std::string pid_file = lumra::test::shell_quote(elsewhere / "pid");
  // The shell writes its own process id and then uses exec, which keeps that id, so the file names
  // the bridge process itself. With sh -c, the first argument after the script, here the bridge
  // program, arrives as $0.
  with.wrapper = {"sh", "-c", "echo $$ > " + pid_file + ".new && mv " + pid_file + ".new " + pid_file + "; exec \"$0\""};
  {
    // Lives in an inner block so that the session is over before the final look at the folder.
    lumra::test::BridgeSession bridge(with);
    bridge.send("check_for_updates");
    pid_t pid = 0;
    // The package's first piece is in a file of no name beside the AppImage.
    for (int tries = 0; tries < 6000 && (pid == 0 || written_beside(pid, folder.path()) < (1 << 16)); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Zero stands for an id not yet known; the file is read once, as soon as it exists.
      if (pid == 0 && std::filesystem::exists(elsewhere / "pid")) pid = std::stoi(file_bytes(elsewhere / "pid"));
    }
    // Must stop the test here: kill() with process id 0 would signal the test's whole process
    // group.
    ASSERT_NE(pid, 0);
    ASSERT_EQ(written_beside(pid, folder.path()), 1 << 16);
    EXPECT_EQ(names(), std::vector<std::string>{"Lumra.AppImage"});
    ::kill(pid, SIGKILL);
  }
  // SIGKILL gives the process no chance to clean up, so the folder is tidy only because the
  // partial package had no name and the kernel freed it when its descriptor closed.
  EXPECT_EQ(names(), std::vector<std::string>{"Lumra.AppImage"});
  EXPECT_EQ(file_bytes(app), "old release");
}

TEST_F(UpdateFeed, DestroyingTheApplicationStopsACheckThatWaitsForTheFeed) {
  destroy_while_the_feed_waits([](lumra::App& program) {
    // A first delay of zero makes the automatic check begin at once instead of after its usual
    // wait.
    lumra::updates::start(program, {.first = std::chrono::milliseconds(0)});
  });
}

// The manual check runs as a task on the runtime, which the application stops first.
TEST_F(UpdateFeed, DestroyingTheApplicationStopsAManualCheckThatWaitsForTheFeed) {
  destroy_while_the_feed_waits([](lumra::App& program) {
    // The bridge is local to this function and may be gone before the feed is asked, so the
    // dispatched check must not depend on it staying alive.
    lumra::Bridge bridge(program, lumra::build_command_table());
    // The reply is ignored, because the helper judges the outcome by the log and the dialogs
    // alone.
    bridge.dispatch({"check_for_updates", Json::object(), false, [](lumra::Reply) {}});
  });
}

}  // namespace
