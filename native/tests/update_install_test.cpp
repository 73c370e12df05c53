/*
 * Each test installs a package over a stand-alone AppImage path in a temporary folder, then
 * compares the file's bytes, its mode and the full list of names left in the folder. The package
 * bytes first go into a file made for the target path, which is then moved into install_package.
 * Plain bytes become the new file as they are, while a gzip tar is searched for an AppImage entry.
 * A failed install must leave the old target and no extra names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/temp_folder.hpp"
#include "support/update_release.hpp"
#include "updates/install.hpp"

using lumra::Json;
using lumra::test::file_bytes;
using lumra::test::permissions;
using lumra::test::put_file;
using lumra::test::tar_gz;
using lumra::test::TempFolder;
using lumra::updates::create_package_file;
using lumra::updates::install_package;

namespace {

// Every name under the folder, so a test sees what an install left or wrote elsewhere.
std::vector<std::string> names_under(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    names.push_back(std::filesystem::relative(entry.path(), folder).string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a literal list. Folders are listed too, which is why "apps" is expected beside the file in it.
  std::sort(names.begin(), names.end());
  return names;
}

// A downloaded package of these bytes, in an unnamed file beside the target.
lumra::updates::PackageFile package_file(std::string_view bytes, const std::string& target) {
  // Being in the target's folder puts the package on the same file system, which linking or
  // renaming it into place requires.
  auto package = create_package_file(target);
  // An incomplete write throws, so a test cannot go on to install a truncated package.
  if (!package || !package->file.write_all(bytes)) throw std::runtime_error("cannot make the package file");
  return std::move(*package);
}

// `app` is built from `root`, so `root` has to be declared first.
struct Installed {
  TempFolder root;
  std::string app = root / "apps/Lumra.AppImage";
  // Mode 0751 differs from the usual 0644 and 0755, so a test can tell a kept mode from one newly
  // given to the file.
  Installed() {
    put_file(app, "old release");
    ::chmod(app.c_str(), 0751);
  }
};

TEST(UpdateInstall, APlainPackageReplacesTheFileAndKeepsItsMode) {
  Installed here;
  ASSERT_TRUE(install_package(package_file("new release", here.app), here.app));
  EXPECT_EQ(file_bytes(here.app), "new release");
  EXPECT_EQ(permissions(here.app), 0751u);
  EXPECT_EQ(names_under(here.root.path()), (std::vector<std::string>{"apps", "apps/Lumra.AppImage"}));
}

TEST(UpdateInstall, AnArchiveGivesItsFirstRegularAppImageEntryToTheTargetOnly) {
  Installed here;
  // The order matters. The first three names end in .AppImage but belong to a symlink, a hard link
  // and a folder, and notes.txt is a regular file with the wrong ending. The fifth entry is the
  // first match: its bytes go to the target and its own path is ignored. The sixth shows that the
  // search ends there.
  Json entries = Json::array({
      {{"name", "../../escaped.AppImage"}, {"type", "symlink"}, {"target", "/etc/passwd"}},
      {{"name", "linked.AppImage"}, {"type", "hardlink"}, {"target", "notes.txt"}},
      {{"name", "folder.AppImage"}, {"type", "dir"}},
      {{"name", "notes.txt"}, {"content", "not this"}},
      {{"name", "../../outside/New.AppImage"}, {"content", "new release"}},
      {{"name", "Second.AppImage"}, {"content", "not this either"}},
  });
  ASSERT_TRUE(install_package(package_file(tar_gz(entries), here.app), here.app));
  EXPECT_EQ(file_bytes(here.app), "new release");
  EXPECT_EQ(permissions(here.app), 0751u);
  EXPECT_EQ(names_under(here.root.path()), (std::vector<std::string>{"apps", "apps/Lumra.AppImage"}));
}

TEST(UpdateInstall, FailuresLeaveTheOldFileAndNothingElse) {
  // "x.AppImage.sig" has the ending only in its middle, so it does not match. The last row starts
  // with the gzip marker 1f 8b, and it must fail as an archive rather than be installed as plain
  // bytes.
  struct Case {
    const char* name;
    std::string package;
    const char* error;
  } cases[] = {
      {"no AppImage entry",
       tar_gz(Json::array({{{"name", "lumra"}, {"content", "x"}}, {{"name", "x.AppImage.sig"}, {"content", "y"}}})),
       "binary for the current target not found in the archive"},
      {"only links", tar_gz(Json::array({{{"name", "a.AppImage"}, {"type", "symlink"}, {"target", "b"}}})),
       "binary for the current target not found in the archive"},
      {"broken gzip", std::string("\x1f\x8b\x08garbage", 10), "Unrecognized archive format"},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps one row's leftovers out of the next row's list.
    Installed here;
    auto installed = install_package(package_file(c.package, here.app), here.app);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    EXPECT_EQ(file_bytes(here.app), "old release") << c.name;
    EXPECT_EQ(permissions(here.app), 0751u) << c.name;
    EXPECT_EQ(names_under(here.root.path()), (std::vector<std::string>{"apps", "apps/Lumra.AppImage"})) << c.name;
  }
}

TEST(UpdateInstall, AMissingOrUnreplaceableTargetFailsWithTheSystemsText) {
  TempFolder root;
  // The folder exists, so making the package succeeds and the error comes from the install, which
  // replaces a file but does not create a missing one.
  auto missing = install_package(package_file("new", root / "gone.AppImage"), root / "gone.AppImage");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A folder in the AppImage's place: the rename fails after the new file was written.
  std::filesystem::create_directory(root / "dir.AppImage");
  put_file(root / "dir.AppImage/inside", "kept");
  auto refused = install_package(package_file("new", root / "dir.AppImage"), root / "dir.AppImage");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
  // The new file written before the failed rename is gone again, the folder keeps its content, and
  // gone.AppImage was never created.
  EXPECT_EQ(names_under(root.path()), (std::vector<std::string>{"dir.AppImage", "dir.AppImage/inside"}));
}

}  // namespace
