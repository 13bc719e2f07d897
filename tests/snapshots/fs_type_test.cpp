#include "backup/fs_type.hpp"

#include <gtest/gtest.h>

#include "loop_volume.hpp"
#include "support/tempdir.hpp"

using namespace fc::backupcopy;
using fc::test::LoopVolume;

TEST(FsType, ParsesMountinfoWithEscapesAndOptionalFields) {
  const char* text =
      "29 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "47 28 7:1 / /Volumes/My\\040Card rw,nosuid - fuseblk /dev/loop1 rw,user_id=0\n"
      "garbage line\n"
      "50 28 0:44 / /mnt/share rw master:3 propagate_from:2 - nfs4 srv:/export rw\n";
  auto m = detail::parse_mountinfo(text);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].mount_point, "/");
  EXPECT_EQ(m[0].major, 259u);
  EXPECT_EQ(m[0].minor, 2u);
  EXPECT_EQ(m[1].mount_point, "/Volumes/My Card");
  EXPECT_EQ(m[1].fs_type, "fuseblk");
  EXPECT_EQ(m[1].source, "/dev/loop1");
  EXPECT_EQ(m[2].fs_type, "nfs4");
  EXPECT_EQ(m[2].source, "srv:/export");
}

TEST(FsType, KernelNamesReadAsTheAgentNamesThem) {
  struct Case {
    const char* kernel;
    const char* probed;
    const char* expect;
  } cases[] = {
      {"vfat", "", "msdos"},         {"msdos", "", "msdos"},   {"exfat", "", "exfat"},
      {"fuseblk", "exfat", "exfat"}, {"fuseblk", "", "fuseblk"}, {"fuseblk.exfat", "", "exfat"},
      {"EXT4", "", "ext4"},          {"nfs4", "", "nfs"},      {"cifs", "", "cifs"},
      {"fuse.sshfs", "", "sshfs"},   {"hfsplus", "", "hfs"},   {"fuseblk", "VFAT", "msdos"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::agent_type_name(c.kernel, c.probed), c.expect) << c.kernel;
}

TEST(FsType, UnreadablePathsHaveNoType) {
  fc::test::TempDir tmp;
  EXPECT_FALSE(fs_type_at((tmp / "missing").string()));
  std::string nul = tmp.str() + "/a";
  nul.push_back('\0');
  nul += "b";
  EXPECT_FALSE(fs_type_at(nul));
  auto t = fs_type_at(tmp.str());
  ASSERT_TRUE(t);
  for (char c : *t) EXPECT_FALSE(c >= 'A' && c <= 'Z');
}

TEST(FsType, LoopMountedVolumes) {
  fc::test::TempDir tmp;
  struct Case {
    LoopVolume::Kind kind;
    const char* expect;
  } cases[] = {{LoopVolume::Kind::Ext4, "ext4"}, {LoopVolume::Kind::ExfatFuse, "exfat"}};
  int i = 0;
  for (const auto& c : cases) {
    std::string why;
    auto mp = tmp / ("Volumes/V" + std::to_string(i));
    auto vol = LoopVolume::make(c.kind, tmp / ("img" + std::to_string(i++)), mp, 16, &why);
    if (!vol) GTEST_SKIP() << why;
    fc::test::write_file(mp / "DCIM/a.mov", "x");
    EXPECT_EQ(fs_type_at(mp.string()).value_or("?"), c.expect);
    EXPECT_EQ(fs_type_at((mp / "DCIM/a.mov").string()).value_or("?"), c.expect);
  }
}
