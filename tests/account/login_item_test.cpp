// Start at login through the autostart entry, checked by the desktop's own tools.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "account/uninstall.hpp"
#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "support/invoke.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using fc::json;

// Each test gets its own config folder through XDG_CONFIG_HOME, so the entry is written below
// `tmp`. `tmp` must stay the first member: the others build their values from it, and members are
// initialised in declaration order and destroyed in reverse.
struct Home {
  fc::test::TempDir tmp;
  fc::test::ScopedEnv home{"HOME", tmp.str()};
  fc::test::ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
  fs::path entry = tmp / "config" / "autostart" / "co.fennelcrag.agent.desktop";
};

// Unwraps a reply that should have succeeded. A failed one is recorded by the EXPECTs and comes
// back as a null json, so the calling test carries on instead of reading a missing value.
json ok_of(const fc::test::Invoked& r) {
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.result.ok()) << (r.result.ok() ? "" : r.result.error());
  return r.result.ok() ? r.result.value() : json();
}

TEST(LoginItem, SetWritesAValidEntryAndRemovesOnlyIt) {
  Home h;
  fc::test::write_file(h.tmp / "config" / "autostart" / "other.desktop", "[Desktop Entry]\nType=Application\n");
  EXPECT_EQ(ok_of(fc::test::invoke("login_item_enabled")), false);
  EXPECT_EQ(fc::uninstall::login_item_path(), h.entry);

  EXPECT_TRUE(ok_of(fc::test::invoke("set_login_item", {{"enabled", true}})).is_null());
  auto text = fc::read_file(h.entry);
  ASSERT_TRUE(text.ok());
  // The leading newline ties the match to the start of a line, so a key such as TryExec= is not
  // taken for Exec=.
  EXPECT_NE(text.value().find("\nExec="), std::string::npos);
  // 6 is the length of "\nExec=", newline included, so `exec` begins right after the equals sign;
  // the next line cuts it at the end of that line.
  std::string exec = text.value().substr(text.value().find("\nExec=") + 6);
  exec = exec.substr(0, exec.find('\n'));
  // The whole value is read as one path, so an argument after the program would end up in the file
  // name and fail here.
  EXPECT_EQ(fs::path(exec).filename(), "fennel-crag") << "the entry runs the agent, never a helper: " << exec;
  EXPECT_EQ(ok_of(fc::test::invoke("login_item_enabled")), true);
  EXPECT_NE(ok_of(fc::test::invoke("uninstall_survey"))["loginItem"], nullptr);

  if (auto v = fc::find_on_path("desktop-file-validate")) {
    auto r = fc::run_process({*v, h.entry.string()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().exit_code, 0) << r.value().out << r.value().err;
    // Warnings fail the test too, since the validator can print them and still exit with 0.
    EXPECT_EQ(r.value().out + r.value().err, "");
  } else {
    ADD_FAILURE() << "desktop-file-validate is missing (scripts/deps/account.apt)";
  }
  if (auto dex = fc::find_on_path("dex")) {
    fc::ProcessOptions o;
    // Points the system-wide autostart search at a folder that is not there, which keeps the
    // machine's own entries out of the dry run.
    o.env_set = {{"XDG_CONFIG_DIRS", (h.tmp / "none").string()}};
    auto r = fc::run_process({*dex, "--autostart", "--dry-run", "--environment", "GNOME"}, o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().exit_code, 0) << r.value().err;
    EXPECT_NE((r.value().out + r.value().err).find(exec), std::string::npos) << r.value().out << r.value().err;
  } else {
    ADD_FAILURE() << "dex is missing (scripts/deps/account.apt)";
  }

  EXPECT_TRUE(ok_of(fc::test::invoke("set_login_item", {{"enabled", false}})).is_null());
  EXPECT_FALSE(fs::exists(h.entry));
  EXPECT_TRUE(fs::exists(h.tmp / "config" / "autostart" / "other.desktop"));
  EXPECT_EQ(ok_of(fc::test::invoke("login_item_enabled")), false);
  EXPECT_EQ(ok_of(fc::test::invoke("uninstall_survey"))["loginItem"], nullptr);
  // Switching off twice must succeed, so a caller needs no check beforehand.
  EXPECT_TRUE(ok_of(fc::test::invoke("set_login_item", {{"enabled", false}})).is_null()) << "nothing there is fine";
}

// Two questions are kept apart: the survey reports whatever sits at the entry's path, while
// "enabled" also depends on the content and on the kind of file.
TEST(LoginItem, HiddenOrOddEntriesAreNotEnabledButPresent) {
  Home h;
  struct Case {
    const char* what;
    std::string text;
    bool enabled;
  };
  // Hidden counts in the [Desktop Entry] group, with or without spaces around the equals sign. In
  // the last case it stands under [Desktop Action a], so the entry is still enabled.
  const Case cases[] = {
      {"hidden", "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n", false},
      {"hidden with spaces", "[Desktop Entry]\nHidden = true\n", false},
      {"hidden false", "[Desktop Entry]\nExec=x\nHidden=false\n", true},
      {"hidden in another group", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
  };
  for (const Case& c : cases) {
    fc::test::write_file(h.entry, c.text);
    EXPECT_EQ(ok_of(fc::test::invoke("login_item_enabled")), c.enabled) << c.what;
    EXPECT_NE(ok_of(fc::test::invoke("uninstall_survey"))["loginItem"], nullptr) << c.what;
  }
  fs::remove(h.entry);
  fs::create_directories(h.entry);  // not a regular file
  EXPECT_EQ(ok_of(fc::test::invoke("login_item_enabled")), false);
  fs::remove(h.entry);
  // A dangling link: nothing can start from it, yet the link itself is there to be removed, so the
  // survey still lists it.
  fs::create_symlink(h.tmp / "gone.desktop", h.entry);
  EXPECT_EQ(ok_of(fc::test::invoke("login_item_enabled")), false);
  EXPECT_EQ(ok_of(fc::test::invoke("uninstall_survey"))["loginItem"], "Fennel Crag launches at login");
  // A string is not converted to a boolean; the call fails and names the argument and the command.
  auto bad = fc::test::invoke("set_login_item", {{"enabled", "yes"}});
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error(),
            "invalid args `enabled` for command `set_login_item`: invalid type: string \"yes\", expected a boolean");
}

}  // namespace
