/*
 * Feeds literal input to two conversions of the shell core and compares the whole result: the text
 * of a dropped URI list becomes local paths, and a full application menu becomes the smaller bar
 * that is shown. Because complete lists are compared, order and omissions count as much as
 * content. The two builder helpers serve the menu test alone, and neither test needs a running
 * shell.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/core/drops.hpp"

namespace {

using fc::shell::Menu;
using fc::shell::MenuItem;
using fc::shell::paths_from_uri_list;
using Paths = std::vector<std::string>;

TEST(Drops, AUriListGivesTheLocalPathsOfItsFileUris) {
  struct Case {
    const char* list;
    Paths paths;
  };
  // In the second row %20 becomes a space and the byte pair C3 A9 becomes one é, so escapes are
  // decoded to bytes that together form UTF-8.
  const Case cases[] = {
      {"file:///media/me/A/Catalog.dcmd\r\n", {"/media/me/A/Catalog.dcmd"}},
      {"file:///a%20b/%C3%A9t%C3%A9.csv", {"/a b/été.csv"}},
      {"FILE://localhost/x.csv\nfile://LOCALHOST/y.csv", {"/x.csv", "/y.csv"}},
      {"file:/short/form.xlsx", {"/short/form.xlsx"}},
      {"# a comment\r\n\r\n  file:///kept  \r\n", {"/kept"}},
      // Another machine, another scheme, or no path at all: nothing local.
      {"file://server/share/a.csv\r\nhttp://example.com/a.csv\r\nsmb://x/y\r\nfile://\r\nrelative.csv", {}},
      // Decodings that would say one place and mean another, or cut a path short.
      {"file:///a%00b\r\nfile:///a%2\r\nfile:///a%zzb\r\nfile:///a/../etc\r\nfile:///a/%2E%2E/b\r\nfile:///./a", {}},
      {"file:///a?x=1\r\nfile:///a#top", {}},
      // Order is kept; an escaped slash is a slash of the path.
      {"file:///2\r\nfile:///1\r\nfile:///dir%2Ffile", {"/2", "/1", "/dir/file"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.list;
}

// An entry with a predefined role has no id of its own here; a separator is such an entry with an
// empty title too.
MenuItem item(std::string id, std::string title, std::string predefined = {}) {
  MenuItem m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.predefined = std::move(predefined);
  return m;
}
MenuItem sub(std::string title, std::vector<MenuItem> items) {
  MenuItem m;
  m.is_submenu = true;
  m.title = std::move(title);
  m.items = std::move(items);
  return m;
}

// The File menu shows the rules together: Close Window goes because it is predefined, the
// separator before it would then end the menu and goes too, and the doubled separator becomes one.
// Edit is empty and Window holds nothing but a predefined entry, so both menus vanish whole.
TEST(Drops, TheMenuBarShowsTheApplicationsOwnItemsOnly) {
  const MenuItem sep = item("", "", "separator");
  Menu m{{sub("Fennel Crag", {item("", "About", "about"), sep, item("", "Services", "services"), sep,
                              item("app:cmdq", "Quit Fennel Crag")}),
          sub("File", {item("app:import-catalog", "Import DiskCatalogMaker Catalog\u2026"), sep, sep,
                       item("app:other", "Other"), sep, item("", "Close Window", "close_window")}),
          sub("Edit", {}), sub("Window", {item("", "Minimize", "minimize")}),
          sub("Help", {item("app:report", "Report a Problem")})}};
  m.items[1].items[0].accelerator = "CmdOrCtrl+Shift+I";
  Menu bar = fc::shell::menu_bar_of(m);
  std::vector<std::string> shown;
  for (const auto& top : bar.items) {
    for (const auto& it : top.items)
      shown.push_back(top.title + " > " + (it.predefined == "separator" ? "-" : it.title));
  }
  EXPECT_EQ(shown,
            (std::vector<std::string>{"Fennel Crag > Quit Fennel Crag", "File > Import DiskCatalogMaker Catalog\u2026",
                                      "File > -", "File > Other", "Help > Report a Problem"}));
  // The id and the shortcut must survive the reduction, since a choice is reported by its id.
  EXPECT_EQ(bar.items[1].items[0].id, "app:import-catalog");
  EXPECT_EQ(bar.items[1].items[0].accelerator, "CmdOrCtrl+Shift+I");
}

}  // namespace
