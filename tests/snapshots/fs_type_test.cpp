/*
 * Checks how file system names are normalised, first as a plain mapping of strings, then on real
 * paths, including mounted ext4 and exFAT images where these can be made.
 */
#include "platform/fs_type.hpp"

#include <gtest/gtest.h>

#include "loop_volume.hpp"
#include "support/tempdir.hpp"

using namespace fc::platform;
using fc::test::LoopVolume;

TEST(FsType, KernelNamesReadAsTheAgentNamesThem) {
  // The bare name fuseblk does not tell the file system, so the probed name decides, and without
  // one fuseblk stays. Prefixes such as "fuse." are dropped, and case is folded before mapping:
  // fuseblk with VFAT gives msdos.
  struct Case {
    const char* kernel;
    const char* probed;
    const char* expect;
  } cases[] = {
      {"vfat", "", "msdos"},      {"msdos", "", "msdos"},         {"exfat", "", "exfat"}, {"fuseblk", "exfat", "exfat"},
      {"fuseblk", "", "fuseblk"}, {"fuseblk.exfat", "", "exfat"}, {"EXT4", "", "ext4"},   {"nfs4", "", "nfs"},
      {"cifs", "", "cifs"},       {"fuse.sshfs", "", "sshfs"},    {"hfsplus", "", "hfs"}, {"fuseblk", "VFAT", "msdos"},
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
    // The first kind that cannot be mounted skips the rest of the test.
    auto vol = LoopVolume::make(c.kind, tmp / ("img" + std::to_string(i++)), mp, 16, &why);
    if (!vol) GTEST_SKIP() << why;
    fc::test::write_file(mp / "DCIM/a.mov", "x");
    // The "?" turns a missing type into a readable mismatch.
    EXPECT_EQ(fs_type_at(mp.string()).value_or("?"), c.expect);
    EXPECT_EQ(fs_type_at((mp / "DCIM/a.mov").string()).value_or("?"), c.expect);
  }
}
