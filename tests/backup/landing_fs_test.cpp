// The landing file layer on real files: the uncached read-back and its fall-back, the
// no-replace and swap renames, and the no-replace rename on volumes without it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "backup_env.hpp"
#include "fault_fs.hpp"

using namespace fc;
using namespace fc::test;
namespace fs = std::filesystem;

namespace {
std::string read_back_all(platform::LandingFs& lfs, const std::string& p, bool* direct) {
  platform::ReadBackFile f;
  EXPECT_EQ(lfs.open_read_back(p, f), 0);
  *direct = f.direct;
  platform::AlignedBuffer buf;
  buf.grow(1 << 20);
  std::string out;
  for (;;) {
    size_t got = 0;
    EXPECT_EQ(lfs.read_back(f, buf.data(), buf.size(), got), 0);
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  lfs.close(f.fd);
  return out;
}
}  // namespace

TEST(LandingFs, ReadBackBypassesTheCacheOrFallsBack) {
  auto& lfs = platform::real_landing_fs();
  std::string bytes = random_bytes(3 * 1048576 + 123, 1);  // not a multiple of the block size
  ScratchDir disk;
  write_file(disk.path() / "f", bytes);
  bool direct = false;
  EXPECT_EQ(read_back_all(lfs, (disk.path() / "f").string(), &direct), bytes);
  if (fast_base().empty()) return;
  ScratchDir shm(fast_base());  // tmpfs: O_DIRECT refused on older kernels, taken on newer
  write_file(shm.path() / "f", bytes);
  EXPECT_EQ(read_back_all(lfs, (shm.path() / "f").string(), &direct), bytes);
}

TEST(LandingFs, RenamesNeverReplace) {
  auto& lfs = platform::real_landing_fs();
  ScratchDir d;
  std::string a = (d.path() / "a").string(), b = (d.path() / "b").string(), c = (d.path() / "c").string();
  write_file(a, "A");
  write_file(b, "B");
  EXPECT_FALSE(*backupcopy::rename_no_replace(lfs, a, b));
  EXPECT_EQ(slurp(b), "B");
  EXPECT_EQ(lfs.rename_exchange(a, b), 0);
  EXPECT_EQ(slurp(a), "B");
  EXPECT_EQ(slurp(b), "A");
  EXPECT_TRUE(*backupcopy::rename_no_replace(lfs, a, c));
  EXPECT_EQ(backupcopy::rename_no_replace(lfs, std::string("x\0y", 3), c).error(), "Bad path.");

  // On a volume without an exclusive rename the fall-back still never replaces.
  FaultFs noexcl;
  noexcl.fail(Op::RenameNoReplace, EINVAL);
  EXPECT_FALSE(*backupcopy::rename_no_replace(noexcl, c, b));
  EXPECT_EQ(slurp(b), "A");
  EXPECT_EQ(slurp(c), "B");
  noexcl.fail(Op::Link, EPERM);  // and without hard links
  EXPECT_FALSE(*backupcopy::rename_no_replace(noexcl, c, b));
  EXPECT_TRUE(*backupcopy::rename_no_replace(noexcl, c, (d.path() / "d").string()));
  EXPECT_EQ(slurp(d.path() / "d"), "B");
  EXPECT_FALSE(fs::exists(c));
}
