// The landing file layer on real files: the uncached read-back and its fall-back, the
// no-replace and swap renames, and the no-replace rename on volumes without it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "backup_env.hpp"
#include "fault_fs.hpp"
#include "support/page_cache.hpp"

using namespace fc;
using namespace fc::test;
namespace fs = std::filesystem;

namespace {
// Whether the file system takes O_DIRECT for this file.
bool takes_direct(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
}  // namespace

TEST(LandingFs, ReadBackBypassesTheCacheOrFallsBack) {
  auto& lfs = platform::real_landing_fs();
  std::string bytes = random_bytes(3 * 1048576 + 123, 1);  // not a multiple of the block size
  std::vector<std::string> bases = {""};
  if (!fast_base().empty()) bases.push_back(fast_base());  // tmpfs: O_DIRECT refused on older kernels
  for (const auto& base : bases) {
    ScratchDir dir(base);
    fs::path f = dir.path() / "f";
    write_file(f, bytes);
    drop_from_cache(f);
    const bool droppable = resident_fraction(f) < 0.1;  // tmpfs keeps its pages
    (void)slurp(f);                                     // the copy's own write left the file cached
    platform::ReadBackFile rb;
    ASSERT_EQ(lfs.open_read_back(f.string(), rb), 0) << base;
    // Uncached wherever the file system allows it; else the cached pages are dropped first.
    EXPECT_EQ(rb.direct, takes_direct(f)) << base;
    if (!rb.direct && droppable) {
      EXPECT_LT(resident_fraction(f), 0.1) << base;
    }
    if (rb.direct) drop_from_cache(f);
    platform::AlignedBuffer buf;
    buf.grow(1 << 20);
    std::string out;
    for (size_t got = 1; got != 0;) {
      ASSERT_EQ(lfs.read_back(rb, buf.data(), buf.size(), got), 0);
      out.append(buf.data(), got);
    }
    lfs.close(rb.fd);
    EXPECT_EQ(out, bytes) << base;
    if (rb.direct && droppable) {
      EXPECT_LT(resident_fraction(f), 0.1) << base << ": the direct read went through the cache";
    }
  }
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
