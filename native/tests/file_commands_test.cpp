// The file commands through the real bridge program, with `gio` and `xdg-open`
// replaced by fakes that record how they were called.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <optional>

#include "core/json_writer.hpp"
#include "support/bridge_runner.hpp"
#include "core/args.hpp"
#include "support/temp_folder.hpp"

namespace lumra::test {
namespace {

namespace fs = std::filesystem;

// Outcomes are compared as text with what the bridge answered, so the expected values go through
// the same compact writer.
std::string ok(const Json& value) { return compact(Json{{"ok", value}}); }
std::string err(const std::string& text) { return compact(Json{{"err", text}}); }

// Gives each test a fresh temporary folder with fake programs in `bin` and a `setup` that makes
// the bridge use them. A test may change `setup` or the fakes before it calls run, which starts a
// bridge with the setup as it then stands.
class FileCommands : public ::testing::Test {
 protected:
  // The fake gio takes its verdict from the path in its second argument: a name with "refuse"
  // fails with a message padded by blanks, one with "quiet" fails silently, and the others
  // succeed. Nothing is moved in any case.
  void SetUp() override {
    bin = temp / "bin";
    // The fakes write their arguments (one a line) and, for gio, its environment.
    put_script(bin + "/gio", "printf '%s\\n' \"$@\" >> " + shell_quote(temp / "gio.args") + "\n" +
                                   "/usr/bin/env > " + shell_quote(temp / "gio.env") + "\n" +
                                   "case \"$2\" in *refuse*) printf '  gio: refused here \\n' >&2; exit 1;;\n"
                                   "*quiet*) exit 2;; esac");
    // It exits with 4, yet the tests expect "ok" from the commands that open things: the status of
    // xdg-open does not decide their outcome.
    put_script(bin + "/xdg-open", "printf '%s\\n' \"$@\" >> " + shell_quote(temp / "open.args") + "\nexit 4");
    // Stands in for the user's login shell. It runs the command in its second argument with a PATH
    // that starts at `bin`, so the fakes are found before the system's programs.
    put_script(temp / "login-shell", "export PATH=" + shell_quote(bin) + ":/usr/bin:/bin\n/bin/sh -c \"$2\"");
    // HOME lies in the temporary folder, away from the real one. The agent variables are here to
    // be missed later: gio must not receive them, while LANG must come through.
    setup.env = {{"SHELL", temp / "login-shell"}, {"PATH", bin + ":/usr/bin:/bin"}, {"HOME", temp / "home"},
                 {"CLAUDECODE", "1"}, {"CODEX_SANDBOX", "x"}, {"GROK_SESSION_ID", "2"}, {"LANG", "C.UTF-8"}};
    setup.remove = {"USERPROFILE"};
    // Lets relative paths such as "-dash" and "a:b" name files in the temporary folder.
    setup.cwd = temp.path();
  }

  BridgeResult run(const std::vector<BridgeRequest>& requests) { return run_bridge(requests, setup); }

  TempFolder temp;
  std::string bin;
  BridgeSetup setup;
};

TEST_F(FileCommands, EveryCommandAnswersExactly) {
  put_file(temp / "tree/README.md", "hello");
  put_file(temp / "tree/b.txt", "");
  fs::create_directories(temp / "tree/src");
  put_file(temp / "tree/.git/HEAD", "");
  put_file(temp / "taken.txt", "keep");
  put_file(temp / "move-me.txt", "m");
  // The length is given because a string made from the literal alone would stop at the zero byte,
  // and that byte is what makes the file binary.
  put_file(temp / "bin.dat", std::string("a\0b", 3));
  put_file(temp / "-dash", "");
  put_file(temp / "a:b", "");
  put_file(temp / "trash-me.txt", "");
  put_file(temp / "refuse.txt", "");
  put_file(temp / "quiet.txt", "");
  const std::string t = temp.path();
  struct stat src_info {};
  ASSERT_EQ(lstat((temp / "tree/src").c_str(), &src_info), 0);
  // The size of a folder depends on the file system, so the expected listing takes it from lstat.
  const std::string src_size = std::to_string(src_info.st_size);
  struct Row {
    std::string cmd;
    Json args;
    std::string outcome;
  };
  // The listing leaves out .git, puts folders first and orders names without regard to case: b.txt
  // comes before README.md, which byte order would reverse. Resolving tree/src/../new.txt drops
  // the ".." although no such file exists.
  const std::vector<Row> rows = {
      {"fs_resolve", {{"path", t + "/tree/src/../new.txt"}}, R"({"ok":{"path":")" + t + R"(/tree/new.txt","name":"new.txt","is_dir":false}})"},
      {"fs_resolve", {{"path", "/"}}, R"({"ok":{"path":"/","name":"/","is_dir":true}})"},
      {"fs_list", {{"path", t + "/tree"}},
       R"({"ok":[{"name":"src","path":")" + t + R"(/tree/src","is_dir":true,"is_symlink":false,"size":)" + src_size + "},"
       R"({"name":"b.txt","path":")" + t + R"(/tree/b.txt","is_dir":false,"is_symlink":false,"size":0},)"
       R"({"name":"README.md","path":")" + t + R"(/tree/README.md","is_dir":false,"is_symlink":false,"size":5}]})"},
      {"fs_list", {{"path", t + "/none"}}, err(t + "/none: No such file or directory (os error 2)")},
      {"fs_read", {{"path", t + "/tree/README.md"}}, R"({"ok":{"content":"hello","binary":false,"size":5}})"},
      {"fs_read", {{"path", t + "/bin.dat"}}, R"({"ok":{"content":"","binary":true,"size":3}})"},
      {"fs_read", {{"path", t + "/tree"}}, err(t + "/tree: Is a directory (os error 21)")},
      {"fs_write", {{"path", t + "/made/by/write.txt"}, {"content", "w"}}, ok(nullptr)},
      {"fs_create", {{"path", t + "/taken.txt"}, {"isDir", false}}, err(t + "/taken.txt already exists")},
      {"fs_create", {{"path", t + "/new-folder"}, {"isDir", true}}, ok(nullptr)},
      {"fs_create", {{"path", t + "/x"}}, err("invalid args `isDir` for command `fs_create`: command fs_create missing required key isDir")},
      {"fs_rename", {{"from", t + "/move-me.txt"}, {"to", t + "/taken.txt"}}, err(t + "/taken.txt already exists")},
      // Not into the listed folder: pool commands run at the same time as the listing.
      {"fs_rename", {{"from", t + "/move-me.txt"}, {"to", t + "/moved.txt"}}, ok(nullptr)},
      {"fs_delete", {{"path", t + "/nothing-here"}}, err(t + "/nothing-here does not exist")},
      {"fs_delete", {{"path", t + "/trash-me.txt"}}, ok(nullptr)},
      {"fs_delete", {{"path", "-dash"}}, ok(nullptr)},
      {"fs_delete", {{"path", "a:b"}}, ok(nullptr)},
      {"fs_delete", {{"path", t + "/refuse.txt"}}, err("Couldn't move refuse.txt to the Trash. It is still in place. gio: refused here")},
      {"fs_delete", {{"path", t + "/quiet.txt"}}, err("Couldn't move quiet.txt to the Trash. It is still in place.")},
      {"fs_reveal", {{"path", t + "/tree/README.md"}}, ok(nullptr)},
      {"open_external", {{"target", "https://example.com/a?b"}}, ok(nullptr)},
      {"open_external", {{"target", "/abs/file.txt"}}, ok(nullptr)},
      {"open_external", {{"target", "HTTPS://EXAMPLE.COM"}}, err("only web links and files can be opened")},
      {"open_external", {{"target", "mailto:a@b.c"}}, err("only web links and files can be opened")},
      {"open_external", {{"target", "file:///etc/passwd"}}, err("only web links and files can be opened")},
      {"open_external", {{"target", "-relative"}}, err("only web links and files can be opened")},
      {"fs_reveal", {{"path", "-dir/file.txt"}}, ok(nullptr)},
  };
  // All rows go to one bridge in one run, and replies are matched by id. Ids count from 1, so row
  // i is answered under i + 1.
  std::vector<BridgeRequest> requests;
  for (const auto& row : rows) requests.push_back({row.cmd, row.args});
  auto result = run(requests);
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(result.outcome(static_cast<int>(i + 1)), rows[i].outcome) << rows[i].cmd << " " << rows[i].args.dump();

  // The folders "made" and "made/by" did not exist before; the write created them.
  EXPECT_EQ(file_bytes(temp / "made/by/write.txt"), "w");
  EXPECT_TRUE(fs::is_directory(temp / "new-folder"));
  // Both the refused create and the refused rename aimed at this file, and neither may have
  // touched its text.
  EXPECT_EQ(file_bytes(temp / "taken.txt"), "keep");
  EXPECT_EQ(file_bytes(temp / "moved.txt"), "m");
  // The fake gio moves nothing: every file it was asked about stays.
  EXPECT_TRUE(fs::exists(temp / "trash-me.txt"));
  // The fake writes one argument a line, so "trash", a newline and the path show one whole call. A
  // relative name gets "./" in front, which keeps "-dash" from being read as an option.
  std::string trashed = file_bytes(temp / "gio.args");
  EXPECT_NE(trashed.find("trash\n" + t + "/trash-me.txt\n"), std::string::npos) << trashed;
  EXPECT_NE(trashed.find("trash\n./-dash\n"), std::string::npos) << trashed;
  // gio would read "a:b" as a URI of the scheme "a".
  EXPECT_NE(trashed.find("trash\n./a:b\n"), std::string::npos) << trashed;
  // A missing file is refused before gio is started.
  EXPECT_EQ(trashed.find("nothing-here"), std::string::npos);
  // Opened in request order: the revealed file's folder, the two allowed targets,
  // then a folder starting with "-", passed as an operand, never as an option.
  EXPECT_EQ(file_bytes(temp / "open.args"), t + "/tree\nhttps://example.com/a?b\n/abs/file.txt\n./-dir\n");
}

TEST_F(FileCommands, GioRunsWithTheLoginPathAndWithoutAgentVariables) {
  put_file(temp / "f.txt", "");
  // Both requests share one bridge, so the path that app_info reports is the one in force when gio
  // runs.
  auto result = run({{"app_info"}, {"fs_delete", {{"path", temp / "f.txt"}}}});
  ASSERT_EQ(result.outcome(2), ok(nullptr)) << result.errors;
  std::string login_path = result.replies[1]["ok"]["path"];
  // The colon at the end of the expected text matters: the login shell's folders come first and
  // unchanged, with more following them.
  EXPECT_TRUE(login_path.starts_with(bin + ":/usr/bin:/bin:")) << login_path;
  // The newline in front lets the first variable be found like the others, as a newline and its
  // name. Without it a search could only match from the second line on.
  std::string env = "\n" + file_bytes(temp / "gio.env");
  EXPECT_NE(env.find("\nPATH=" + login_path + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nLANG=C.UTF-8\n"), std::string::npos);
  for (const char* gone : {"\nCLAUDECODE=", "\nCODEX_SANDBOX=", "\nGROK_SESSION_ID="})
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
}

TEST_F(FileCommands, DanglingLinkReachesGio) {
  // The link's target does not exist, so a check that follows links would report the file missing.
  // The link itself must count as existing, and its own path is what gio receives.
  fs::create_symlink(temp / "gone", temp / "dangling");
  auto result = run({{"fs_delete", {{"path", temp / "dangling"}}}});
  EXPECT_EQ(result.outcome(1), ok(nullptr));
  EXPECT_EQ(file_bytes(temp / "gio.args"), "trash\n" + temp / "dangling" + "\n");
}

TEST_F(FileCommands, ProgramsThatCannotStart) {
  put_file(temp / "f.txt", "");
  // A gio that exists but cannot be executed, and no xdg-open on our own PATH.
  put_file(bin + "/gio", "#!/nonexistent/interpreter\n");
  fs::remove(bin + "/xdg-open");
  // With only `bin` left, the system's xdg-open cannot be found either. The login shell still
  // works because it calls /bin/sh by its full path.
  setup.env["PATH"] = bin;
  auto result = run({{"fs_delete", {{"path", temp / "f.txt"}}},
                     {"fs_reveal", {{"path", temp / "f.txt"}}},
                     {"open_external", {{"target", "https://example.com"}}}});
  // Starting a script whose interpreter is missing fails with the error for a missing file, even
  // though gio itself is there. For a delete that error follows the Trash message; the two
  // commands below return it bare.
  EXPECT_EQ(result.outcome(1),
            err("Couldn't move f.txt to the Trash. It is still in place. gio: No such file or directory (os error 2)"));
  EXPECT_EQ(result.outcome(2), err("No such file or directory (os error 2)"));
  EXPECT_EQ(result.outcome(3), err("No such file or directory (os error 2)"));
  EXPECT_TRUE(fs::exists(temp / "f.txt"));
}

TEST_F(FileCommands, WritesNothingTheUserMayNotWrite) {
  // Root passes over permission bits, so the bridge has to run as an ordinary user for a refusal
  // to be possible.
  run_unprivileged(setup);
  // Tells whether the test itself is root, not the bridge. Only root can leave files that belong
  // to someone else, so without it just the first case runs.
  const bool root = ::geteuid() == 0;
  const std::string folder = temp / "mine";
  fs::create_directories(folder);
  give_to_bridge_user(temp.path());
  // The bridge's user may create and rename files in this folder. Replacing a read-only file by a
  // rename would therefore succeed, since that needs rights to the folder alone; the write must be
  // refused all the same.
  give_to_bridge_user(folder);
  struct Case {
    std::string name;
    mode_t mode;
    bool ours;      // owned by the bridge's user, else by root
    bool through;   // written through a link of the user's
    bool only_root; // needs a second user
  } cases[] = {
      {"read-only", 0444, true, false, false},
      {"roots-read-only", 0644, false, false, true},
      {"roots-secret", 0600, false, true, true},
  };
  std::vector<BridgeRequest> requests;
  for (const auto& c : cases) {
    if (c.only_root && !root) continue;
    std::string file = folder + "/" + c.name;
    put_file(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    // A file not given away stays with the user running the test, which is root in the cases that
    // need it.
    if (c.ours) give_to_bridge_user(file);
    std::string target = file;
    if (c.through) {
      // The link belongs to the bridge's user but leads to a file of root's, so owning the link
      // must not be enough to write.
      target = folder + "/link-to-" + c.name;
      fs::create_symlink(file, target);
      give_to_bridge_user(target);
    }
    requests.push_back({"fs_write", {{"path", target}, {"content", "new"}}});
  }
  auto result = run(requests);
  // Counts only requests that were sent, so this loop has to skip the same cases in the same order
  // as the one above.
  int id = 0;
  for (const auto& c : cases) {
    if (c.only_root && !root) continue;
    std::string file = folder + "/" + c.name;
    std::string target = c.through ? folder + "/link-to-" + c.name : file;
    // The error names the path that was asked for: the link where there is one, not the file
    // behind it.
    EXPECT_EQ(result.outcome(++id), err(target + ": Permission denied (os error 13)")) << c.name;
    EXPECT_EQ(file_bytes(file), "old") << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name;
    // Root owns the file exactly when the test is root and the case is not ours. Without root both
    // sides are false.
    EXPECT_EQ(info.st_uid == 0, root && !c.ours) << c.name;
  }
}

// A directory iterator promises no order, so the names are sorted to compare them with a fixed
// list. Hidden names are included, which lets leftover temporary files show.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A save and a replace write a file alike: through a new file and a rename only
// where the new file keeps all the old one had, in place otherwise.
TEST_F(FileCommands, ASaveAndAReplaceKeepEachFilesOwnerGroupAndNames) {
  constexpr gid_t shared_group = 50;  // the bridge's user is a member
  constexpr gid_t other_group = 51;   // it is not
  const bool root = ::geteuid() == 0;
  run_unprivileged(setup, {shared_group});
  // Each case has one thing a rename would lose or could not do: another owner, a group the user
  // cannot give, a second name that would keep the old text, or a folder that takes no new file.
  struct Case {
    std::string name;
    std::optional<uid_t> owner;  // none: the bridge's user (all but those need a second user)
    std::optional<gid_t> group;
    mode_t folder_mode;
    std::optional<gid_t> folder_group;
    bool second_name;
  } cases[] = {
      {"another-users-in-a-shared-folder", 0, shared_group, 0775, shared_group, false},
      {"another-users-in-the-users-folder", 0, {}, 0755, {}, false},
      {"of-a-group-the-user-is-not-in", {}, other_group, 0755, {}, false},
      {"with-a-second-name", {}, {}, 0755, {}, true},
      {"in-a-folder-that-takes-no-new-files", {}, {}, 0555, {}, false},
  };
  auto needs_a_second_user = [](const Case& c) { return c.owner || c.group || c.folder_group; };
  give_to_bridge_user(temp.path());
  // Saves and replaces work in separate trees, so neither sees the other's files. The second names
  // lie outside both: below "replace" they would be found as further matches, and beside f.txt
  // they would spoil the check for leftovers.
  for (const std::string way : {"write", "replace", "other-names"}) {
    fs::create_directories(temp / way);
    give_to_bridge_user(temp / way);
  }
  struct Made {
    std::string folder, file, other_name;
    struct stat before;
  };
  // The case's file holding "old text" in a folder of its own below `way`.
  auto make = [&](const Case& c, const std::string& way) {
    Made made{temp / (way + "/" + c.name), temp / (way + "/" + c.name + "/f.txt"), "", {}};
    put_file(made.file, "old text\n");
    give_to_bridge_user(made.folder);
    give_to_bridge_user(made.file);
    // chown sets both ids at once, so the side a case leaves open is filled with 65534.
    if (root && (c.owner || c.group)) {
      EXPECT_EQ(::chown(made.file.c_str(), c.owner.value_or(65534), c.group.value_or(65534)), 0);
    }
    // Group write is what lets the bridge's user change a file that another user owns, through a
    // group it belongs to.
    EXPECT_EQ(::chmod(made.file.c_str(), 0664), 0);
    if (c.second_name) {
      made.other_name = temp / ("other-names/" + way + "-" + c.name);
      fs::create_hard_link(made.file, made.other_name);
    }
    if (c.folder_group) {
      EXPECT_EQ(::chown(made.folder.c_str(), 0, *c.folder_group), 0);
    }
    // Comes after the file is made, because a folder with mode 0555 would no longer take it. The
    // stat below is last of all, so `before` holds the final owner, group and mode.
    EXPECT_EQ(::chmod(made.folder.c_str(), c.folder_mode), 0);
    EXPECT_EQ(::stat(made.file.c_str(), &made.before), 0);
    return made;
  };
  std::vector<std::pair<Case, std::vector<Made>>> made;
  std::vector<BridgeRequest> requests;
  Json replaced = Json::array();
  for (const auto& c : cases) {
    // Skipped cases add neither a request nor an entry to `made`, which keeps index i and request
    // id i + 1 in step.
    if (needs_a_second_user(c) && !root) continue;
    Made written = make(c, "write");
    requests.push_back({"fs_write", {{"path", written.file}, {"content", "new text\n"}}});
    replaced.push_back(c.name + "/f.txt");
    made.push_back({c, {written, make(c, "replace")}});
  }
  // One request replaces in all the cases' files at once. It is sent last, so its id equals the
  // number of requests.
  requests.push_back({"fs_replace", {{"request", {{"root", temp / "replace"}, {"query", "old"}, {"replacement", "new"}}}}});
  std::sort(replaced.begin(), replaced.end());

  auto result = run(requests);
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(result.outcome(static_cast<int>(i + 1)), ok(nullptr));
  // Each file holds "old" once, so there are as many replacements as files. The names are relative
  // to the root and sorted.
  EXPECT_EQ(result.outcome(static_cast<int>(requests.size())),
            ok({{"files", replaced}, {"replacements", replaced.size()}, {"skipped", Json::array()},
                {"unsaved", Json::object()}, {"failed", Json::array()}}));
  for (const auto& [c, files] : made) {
    for (const auto& file : files) {
      SCOPED_TRACE(file.file);
      EXPECT_EQ(file_bytes(file.file), "new text\n");
      struct stat after {};
      ASSERT_EQ(::stat(file.file.c_str(), &after), 0);
      // The same inode shows that the file was written in place; a rename would have brought a new
      // one. Owner, group and mode must match for the same reason.
      EXPECT_EQ(after.st_ino, file.before.st_ino);
      EXPECT_EQ(after.st_uid, file.before.st_uid);
      EXPECT_EQ(after.st_gid, file.before.st_gid);
      EXPECT_EQ(after.st_mode, file.before.st_mode);
      if (c.second_name) {
        EXPECT_EQ(file_bytes(file.other_name), "new text\n");
      }
      // Nothing but the file itself may be left, so a temporary file tried on the way has to be
      // gone too.
      EXPECT_EQ(names_in(file.folder), std::vector<std::string>{"f.txt"});
    }
  }
}

// In a user namespace a group the namespace does not map shows as the overflow
// group, which no fchown can give: such a file is written in place, keeping its
// group, rather than failing (or, as a rename would, taking the user's own group).
TEST_F(FileCommands, AGroupANamespaceCannotGiveKeepsTheFileInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user with a second group";
  constexpr uid_t user = 4242;
  constexpr gid_t own_group = 4242, second_group = 4243;
  // setpriv makes the bridge's process user 4242 with 4243 as its one further group. unshare then
  // maps only the current user and group, so inside the namespace 4243 has no number of its own.
  setup.wrapper = {"setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(own_group),
                   "--groups=" + std::to_string(second_group), "--", "unshare", "--user", "--map-current-user"};
  // Some systems forbid user namespaces to ordinary users. An empty outcome means that no bridge
  // answered, and the test is skipped instead of failing.
  auto probe = run_bridge({{"app_info"}}, setup);
  if (probe.outcome(1).empty()) GTEST_SKIP() << "no user namespaces here: " << probe.errors;
  const std::string folder = temp / "shared", file = folder + "/f.txt";
  // User 4242 is neither the owner of the temporary folder nor in its group, so it needs the
  // rights of others to reach the file.
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  fs::create_directories(folder);
  put_file(file, "old text\n");
  for (const auto& path : {folder, file}) ASSERT_EQ(::chown(path.c_str(), user, second_group), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  auto result = run_bridge({{"fs_write", {{"path", file}, {"content", "new text\n"}}}}, setup);
  EXPECT_EQ(result.outcome(1), ok(nullptr)) << result.errors;
  EXPECT_EQ(file_bytes(file), "new text\n");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Read from outside the namespace, where the group shows under its real number.
  EXPECT_EQ(after.st_gid, second_group);
}

// What a session's request answered: its "ok" value, or the whole reply line.
Json answer(BridgeSession& bridge, const std::string& cmd, const Json& args) {
  // One call, one reply: the next request is sent only after this one is answered, unlike the
  // requests of a run, which may overlap.
  Json reply = Json::parse(bridge.call(cmd, args.dump()));
  return reply.contains("ok") ? reply["ok"] : reply;
}

TEST_F(FileCommands, WriteKilledHalfWayLeavesNoTemporaryFile) {
  put_file(temp / "work/notes.txt", "old");
  // The file size limit kills the bridge (SIGXFSZ) in the middle of writing the new text.
  setup.wrapper = {"/bin/sh", "-c", "ulimit -f 64; exec \"$0\""};
  // The text is 1,048,576 bytes. The limit of 64 blocks is 32 or 64 KiB, depending on the shell's
  // block size, so the write is cut off long before its end.
  auto result = run({{"fs_write", {{"path", temp / "work/notes.txt"}, {"content", std::string(1 << 20, 'x')}}}});
  EXPECT_EQ(result.signal, SIGXFSZ);
  // A process killed by a signal runs no destructors, so clean-up left to them would not happen.
  // The folder must hold only the old file even so.
  EXPECT_EQ(names_in(temp / "work"), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(file_bytes(temp / "work/notes.txt"), "old");
}

TEST_F(FileCommands, ReplaceKilledHalfWayLeavesNothingToWalkOrSearch) {
  std::string old;
  // Makes 100,000 lines of 9 bytes, 900,000 in all. "new" is as long as "old", so the replaced
  // text is just as large and also runs into the limit.
  for (int i = 0; i < 100'000; ++i) old += "old line\n";
  put_file(temp / "work/notes.txt", old);
  const std::string work = temp / "work";
  setup.wrapper = {"/bin/sh", "-c", "ulimit -f 64; exec \"$0\""};
  auto killed = run({{"fs_replace", {{"request", {{"root", work}, {"query", "old"}, {"replacement", "new"}}}}}});
  EXPECT_EQ(killed.signal, SIGXFSZ);
  EXPECT_EQ(names_in(work), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(file_bytes(temp / "work/notes.txt"), old);

  // The second bridge runs without the limit and looks at what the first one left: one file to
  // walk, and no "new" to find in it or beside it.
  setup.wrapper.clear();
  auto after = run({{"fs_walk", {{"root", work}}}, {"fs_search", {{"root", work}, {"query", "new"}}}});
  EXPECT_EQ(after.outcome(1), ok(Json::array({"notes.txt"})));
  EXPECT_EQ(after.outcome(2), ok(Json::array()));
}

TEST_F(FileCommands, TemporariesLeftBesideAFileShowOnlyInItsFolderAndGoWithItsNextWrite) {
  const std::string work = temp / "work";
  put_file(work + "/notes.txt", "old\n");
  // The child ends at once and is waited for, which yields a process id that belonged to a real
  // process but is no longer running. The names below carry it.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string stale = ".notes.txt." + std::to_string(ended) + ".1.tmp";
  const std::string young = ".notes.txt." + std::to_string(ended) + ".2.tmp";
  put_file(work + "/" + stale, "new\n");
  put_file(work + "/" + young, "new\n");
  // However long the bridge takes to start, one stays old and the other young.
  const std::time_t now = ::time(nullptr);
  const timespec two_minutes_ago[2] = {{now - 120, 0}, {now - 120, 0}};
  const timespec in_an_hour[2] = {{now + 3600, 0}, {now + 3600, 0}};
  // Set after the files are written, since writing would bring their times back to now.
  ASSERT_EQ(::utimensat(AT_FDCWD, (work + "/" + stale).c_str(), two_minutes_ago, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (work + "/" + young).c_str(), in_an_hour, 0), 0);

  // One session serves all the steps, so each listing shows the folder after the request before
  // it.
  BridgeSession bridge(setup);
  auto listed = [&] {
    std::vector<std::string> names;
    for (const auto& entry : answer(bridge, "fs_list", {{"path", work}})) names.push_back(entry["name"]);
    return names;
  };
  // The folder's own listing shows the temporaries, but a walk passes over them and a search for
  // "new" finds nothing, although both contain it.
  EXPECT_EQ(listed(), (std::vector<std::string>{stale, young, "notes.txt"}));
  EXPECT_EQ(answer(bridge, "fs_walk", {{"root", work}}), Json::array({"notes.txt"}));
  EXPECT_EQ(answer(bridge, "fs_search", {{"root", work}, {"query", "new"}}), Json::array());
  // Writing notes.txt also removes the stale temporary beside it. The listing that follows must
  // lack that one and still show the young one, so age decides here: both names carry the same
  // ended process.
  EXPECT_EQ(answer(bridge, "fs_write", {{"path", work + "/notes.txt"}, {"content", "newer\n"}}), nullptr);
  // The young one may be another instance's on its way to its rename.
  EXPECT_EQ(listed(), (std::vector<std::string>{young, "notes.txt"}));
  EXPECT_EQ(file_bytes(work + "/notes.txt"), "newer\n");
}

}  // namespace
}  // namespace lumra::test
