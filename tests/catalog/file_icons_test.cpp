// file_type_icons through the dispatcher, on the system's MIME database and icon theme.
#include "catalog/file_icons.hpp"

#include <gtest/gtest.h>

#include "support/invoke.hpp"
#include "thumbstore/thumbstore.hpp"

using fc::json;

namespace {

json icons(const std::vector<std::string>& keys) {
  auto r = fc::test::invoke("file_type_icons", {{"keys", keys}});
  EXPECT_TRUE(r.found && r.result.ok());
  return r.result.ok() ? *r.result : json();
}

// Width and height of a PNG data URL's image, or 0 x 0.
std::pair<uint32_t, uint32_t> png_size(const json& icon) {
  const std::string prefix = "data:image/png;base64,";
  if (!icon.is_string()) return {0, 0};
  std::string url = icon;
  if (url.rfind(prefix, 0) != 0) return {0, 0};
  auto bytes = fc::thumbstore::detail::b64_decode(url.substr(prefix.size()));
  if (!bytes || bytes->size() < 24 || bytes->substr(1, 3) != "PNG") return {0, 0};
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t((*bytes)[at])) << 24 | uint32_t(uint8_t((*bytes)[at + 1])) << 16 |
           uint32_t(uint8_t((*bytes)[at + 2])) << 8 | uint32_t(uint8_t((*bytes)[at + 3]));
  };
  return {be32(16), be32(20)};
}

}  // namespace

TEST(FileTypeIcons, KeysAndAnswers) {
#if !FC_HAVE_ICON_THEME
  GTEST_SKIP() << "built without GTK: no icon theme";
#endif
  json a =
      icons({"MOV", "mov", "tar.gz", "my file", "\xC3\xA4", "abcdefghijklmnopq", "abcdefgh12345678", "/", "", "r3d"});
  EXPECT_EQ(a.size(), 5u) << a.dump().substr(0, 300);
  ASSERT_TRUE(a.contains("mov"));
  EXPECT_TRUE(a["mov"]["kind"].is_string());
  EXPECT_EQ(png_size(a["mov"]["icon"]), (std::pair<uint32_t, uint32_t>{32, 32}));
  EXPECT_TRUE(a.contains("abcdefgh12345678"));
  EXPECT_EQ(a["/"]["kind"], "Folder");
  EXPECT_EQ(png_size(a["/"]["icon"]), (std::pair<uint32_t, uint32_t>{32, 32}));
  EXPECT_EQ(a[""]["kind"], nullptr);
  EXPECT_EQ(png_size(a[""]["icon"]), (std::pair<uint32_t, uint32_t>{32, 32}));
  // A key the database does not know: the generic icon, no kind (the page names it "R3D file").
  EXPECT_EQ(a["r3d"]["kind"], nullptr);
  EXPECT_EQ(a["r3d"]["icon"], a[""]["icon"]);

  // A repeat is answered from the cache.
  size_t before = fc::file_icons::lookups_made();
  EXPECT_EQ(icons({"mov", "/", ""}), (json{{"mov", a["mov"]}, {"/", a["/"]}, {"", a[""]}}));
  EXPECT_EQ(fc::file_icons::lookups_made(), before);

  // Only the first 512 keys of a batch are answered.
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back("k" + std::to_string(i));
  EXPECT_EQ(icons(many).size(), 512u);
}
