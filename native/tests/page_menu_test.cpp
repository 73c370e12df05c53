// Which items of the web view's own context menu stay, by stock action.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/page_menu.hpp"

using namespace lumra::window;

namespace {

TEST(PageMenu, KeepsCopyEditingSelectAllSpellingAndInputMethodsOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"copy", true},
      {"cut", true},
      {"paste", true},
      {"paste-as-plain-text", true},
      {"delete", true},
      {"select-all", true},
      {"input-methods", true},
      {"unicode", true},
      {"insert-emoji", true},
      {"spelling-guess", true},
      {"no-guesses-found", true},
      {"ignore-spelling", true},
      {"learn-spelling", true},
      {"ignore-grammar", true},
      // navigating, windows, downloads
      {"open-link", false},
      {"open-link-in-new-window", false},
      {"download-link-to-disk", false},
      {"open-image-in-new-window", false},
      {"download-image-to-disk", false},
      {"open-frame-in-new-window", false},
      {"open-video-in-new-window", false},
      {"open-audio-in-new-window", false},
      {"download-video-to-disk", false},
      {"download-audio-to-disk", false},
      {"enter-video-fullscreen", false},
      {"go-back", false},
      {"go-forward", false},
      {"stop", false},
      {"reload", false},
      {"inspect-element", false},
      // what the page shows none of, and what a later web view may add
      {"copy-link-to-clipboard", false},
      {"copy-image-to-clipboard", false},
      {"copy-image-url-to-clipboard", false},
      {"media-play", false},
      {"bold", false},
      {"font-menu", false},
      {"custom", false},
      {"no-action", false},
      {"", false},
      {"share-page", false},
  };
  for (const auto& [action, kept] : cases) EXPECT_EQ(menu_keeps(action), kept) << action;
}

// The names of the entries that stay; "-" is a separator.
std::vector<std::string> kept(const std::vector<std::string>& names) {
  std::vector<MenuEntry> offered;
  for (const auto& name : names) offered.push_back(name == "-" ? MenuEntry{{}, true} : MenuEntry{name});
  auto marks = kept_entries(offered);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (marks[i]) out.push_back(names[i]);
  }
  return out;
}

TEST(PageMenu, SeparatorsStayOnlyBetweenKeptItems) {
  using Names = std::vector<std::string>;
  const std::pair<Names, Names> cases[] = {
      // a link in a selected chat reply
      {{"open-link", "open-link-in-new-window", "download-link-to-disk", "copy-link-to-clipboard", "-", "copy"},
       {"copy"}},
      // a link alone: nothing is left, so no menu opens
      {{"open-link", "open-link-in-new-window", "download-link-to-disk", "copy-link-to-clipboard"}, {}},
      {{"go-back", "go-forward", "-", "reload", "-", "-"}, {}},
      // a text field
      {{"cut", "copy", "paste", "delete", "-", "select-all", "-", "-", "input-methods", "unicode"},
       {"cut", "copy", "paste", "delete", "-", "select-all", "-", "input-methods", "unicode"}},
      {{"-", "copy", "-", "reload", "-", "select-all", "-"}, {"copy", "-", "select-all"}},
      {{"copy", "inspect-element", "select-all"}, {"copy", "select-all"}},
      {{}, {}},
  };
  for (const auto& [offered, left] : cases) EXPECT_EQ(kept(offered), left) << ::testing::PrintToString(offered);
}

}  // namespace
