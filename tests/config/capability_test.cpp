/*
 * Checks which commands each window may call and which paths and addresses the opener then
 * accepts. A call is judged in two steps: resolve looks up the command for the caller's window and
 * origin, and its result is handed to check_open_path or check_open_url, which judge the argument.
 * All but the glob test share one authority, which they only read. The expected counts and tables
 * are fixed, so granting or removing a command means changing them too.
 */
#include <gtest/gtest.h>

#include "config/capability.hpp"

using fc::config::Authority;
using fc::config::Caller;

namespace {

// Built on the first call and kept for the whole run; initialization of a local static is
// thread-safe.
const Authority& authority() {
  static const Authority a(fc::config::build_capability());
  return a;
}

// Folds the result into one string, so that a table can compare a grant and the exact refusal text
// in the same way. The window label also serves as the second field of the caller.
std::string resolve_text(const std::string& name, const std::string& window, bool local = true) {
  auto r = authority().resolve(name, Caller{window, window, local});
  return r.ok() ? "allowed" : r.error();
}

}  // namespace

TEST(Capability, GrantCounts) {
  const auto& cap = authority().capability();
  // Agrees with the window counts below: 125 + 129 - 122 = 132, so no command is granted without
  // being open to at least one of the two windows.
  EXPECT_EQ(cap.allowed.size(), 132u);
  EXPECT_TRUE(cap.denied.empty());
  EXPECT_FALSE(cap.app_permission_set);
  size_t main = 0, library = 0, both = 0;
  for (const auto& [name, grants] : cap.allowed) {
    bool m = false, l = false;
    for (const auto& g : grants) {
      // A grant names one window, so a command open to both carries a separate grant for each.
      ASSERT_EQ(g.windows.size(), 1u) << name;
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_TRUE(g.local_only);
      // Collected over all grants of a command, so it counts once per window however many grants
      // name it.
      m |= g.windows[0] == "main";
      l |= g.windows[0] == "library";
      // Compared both ways: open_path must have a scope id and no other command may have one.
      EXPECT_EQ(g.scope_id.has_value(), name == "plugin:opener|open_path") << name;
    }
    main += m;
    library += l;
    both += m && l;
  }
  EXPECT_EQ(main, 125u);
  EXPECT_EQ(library, 129u);
  EXPECT_EQ(both, 122u);
}

TEST(Capability, AllowedAndRefusedByWindow) {
  struct Case {
    const char* name;
    const char* window;
    bool allowed;
  };
  // The last rows are near misses: an unknown window, a label that merely begins with "main", and
  // a plugin name in another case. Labels and command names must match exactly.
  const Case cases[] = {
      {"plugin:window|set_size", "main", true},
      {"plugin:window|set_size", "library", true},
      {"plugin:window|show", "library", true},
      {"plugin:window|show", "main", false},
      {"plugin:window|hide", "main", false},
      {"plugin:window|hide", "library", false},
      {"plugin:window|set_position", "library", false},
      {"plugin:window|start_dragging", "library", true},
      {"plugin:window|start_dragging", "main", false},
      {"plugin:window|internal_toggle_maximize", "main", true},
      {"plugin:opener|open_path", "main", false},
      {"plugin:opener|open_path", "library", true},
      {"plugin:opener|open_url", "main", true},
      {"plugin:opener|reveal_item_in_dir", "library", true},
      {"plugin:autostart|enable", "main", true},
      {"plugin:autostart|enable", "library", false},
      {"plugin:event|emit", "library", true},
      {"plugin:event|listen", "main", true},
      {"plugin:log|log", "main", true},
      {"plugin:updater|download_and_install", "library", true},
      {"plugin:process|restart", "main", true},
      {"plugin:deep-link|get_current", "main", false},
      {"plugin:positioner|move_window", "main", false},
      {"plugin:webview|create_webview_window", "library", false},
      {"plugin:window|set_size", "other", false},
      {"plugin:window|set_size", "mainx", false},
      {"plugin:Window|set_size", "main", false},
  };
  for (const auto& c : cases) {
    // The refusal names the command but not the window, and reads the same for a command granted
    // to the other window as for one granted to neither.
    std::string want = c.allowed ? "allowed" : std::string("Command ") + c.name + " not allowed by ACL";
    EXPECT_EQ(resolve_text(c.name, c.window), want) << c.name << " from " << c.window;
  }
  // A page that does not come from the app's own assets matches no grant.
  EXPECT_EQ(resolve_text("plugin:log|log", "main", false), "Command plugin:log|log not allowed by ACL");
}

TEST(Capability, OpenerScopes) {
  auto lib = authority().resolve("plugin:opener|open_path", Caller{"library", "library", true});
  // Stops the test here, because the result is dereferenced below.
  ASSERT_TRUE(lib.ok());
  auto url_main = authority().resolve("plugin:opener|open_url", Caller{"main", "main", true});
  ASSERT_TRUE(url_main.ok());
  struct PathCase {
    const char* path;
    bool ok;
  };
  // The folder part may be empty or several levels deep, and the part after "FC-DR-" may be empty.
  // The last component must fit as a whole and in the same case, so a prefix before "FC", a ".PDF"
  // ending or a file inside a matching folder is refused.
  for (auto c : std::initializer_list<PathCase>{
           {"/Users/me/Desktop/FC-DR-A7Q2-2025-03-01.pdf", true},
           {"FC-DR-x.pdf", true},
           {"/deep/er/still/FC-DR-.pdf", true},
           {"/Users/me/Desktop/report.pdf", false},
           {"/Users/me/FC-DR-x.pdf/inside.txt", false},
           {"/Users/me/FC-DR-x.PDF", false},
           {"/Users/me/xFC-DR-x.pdf", false},
       }) {
    auto s = fc::config::check_open_path(*lib, c.path, std::nullopt);
    EXPECT_EQ(s.ok(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(s.error(), std::string("Not allowed to open path ") + c.path);
    }
  }
  struct UrlCase {
    const char* url;
    bool ok;
  };
  // Web, mail and telephone addresses pass by their scheme, but the settings panes are admitted
  // singly: Privacy_AllFiles passes while Privacy_Camera, on the same page, does not.
  for (auto c : std::initializer_list<UrlCase>{
           {"https://fennelcrag.com/help?x=1", true},
           {"http://example.org/a/b", true},
           {"mailto:support@fennelcrag.com", true},
           {"tel:+44123", true},
           {"x-apple.systempreferences:com.apple.preference.notifications", true},
           {"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles", true},
           {"x-apple.systempreferences:com.apple.preference.security?Privacy_Camera", false},
           {"file:///etc/passwd", false},
           {"ftp://example.org/", false},
           {"javascript:alert(1)", false},
       }) {
    auto s = fc::config::check_open_url(*url_main, c.url, std::nullopt);
    EXPECT_EQ(s.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(s.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
  // Naming a program to open with is refused even for an admitted address or path.
  EXPECT_EQ(fc::config::check_open_url(*url_main, "https://fennelcrag.com", std::string("Safari")).error(),
            "Not allowed to open url https://fennelcrag.com");
  EXPECT_FALSE(fc::config::check_open_path(*lib, "/a/FC-DR-1.pdf", std::string("Preview")).ok());
}

TEST(Capability, Globs) {
  // In glob_match a star also runs across slashes.
  EXPECT_TRUE(fc::config::glob_match("https://*", "https://a/b/c"));
  EXPECT_FALSE(fc::config::glob_match("https://*", "http://a"));
  EXPECT_TRUE(fc::config::glob_match("*", ""));
  EXPECT_TRUE(fc::config::path_glob_match("**/FC-DR-*.pdf", "FC-DR-1.pdf"));
  // In path_glob_match a single star stays within one component; otherwise it would swallow "1/x"
  // and match.
  EXPECT_FALSE(fc::config::path_glob_match("**/FC-DR-*.pdf", "/a/FC-DR-1/x.pdf"));
}
