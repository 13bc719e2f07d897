/*
 * Runs the bulk and the entry-by-entry folder listing over the same temporary folder and holds
 * their results against each other, field by field, by raw name. Paths that cannot be listed show
 * how failure is told apart from an empty folder. Handmade directory records then test the parser
 * without any file system, and small tables pin the text and time conversions.
 */
#include "snapshots/bulkdir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "support/tempdir.hpp"

using namespace fc::bulkdir;
namespace fs = std::filesystem;

namespace {
// Compares names byte for byte, so names that are not UTF-8 match too. The result points into the
// given vector; null means no such entry.
const Entry* find(const std::vector<Entry>& es, const std::string& raw) {
  for (const auto& e : es)
    if (e.name == raw) return &e;
  return nullptr;
}
// Sets the time of a link itself, not of its target.
void set_mtime(const fs::path& p, time_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}
}  // namespace

TEST(Bulkdir, FastAndSlowListingsAgreeAndKeepRawNames) {
  fc::test::TempDir tmp;
  const std::string odd = "clip\xff\xfe.mov";  // not UTF-8
  fc::test::write_file(tmp / "a.mov", "12345");
  fc::test::write_file(tmp / odd, "xy");
  fs::create_directory(tmp / "DIR");
  fs::create_symlink("/usr", tmp / "link");
  fc::test::write_file(tmp / ".DS_Store", "junk");
  // Time 0 tells a file dated at the epoch apart from one without a time.
  set_mtime(tmp / "a.mov", 0);

  auto fast = read(tmp.str());
  ASSERT_TRUE(fast);
  auto slow = read_slow(tmp.str());
  for (const auto* list : {&*fast, &slow}) {
    ASSERT_EQ(list->size(), 5u);
    const Entry* a = find(*list, "a.mov");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, kFile);
    EXPECT_EQ(a->size, 5u);
    EXPECT_EQ(a->mtime_ms, 0);  // the epoch itself is a time
    EXPECT_FALSE(a->dataless);
    EXPECT_EQ(find(*list, "DIR")->kind, kFolder);
    EXPECT_EQ(find(*list, "link")->kind, kOther);
    const Entry* o = find(*list, odd);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->text_name(), "clip\xEE\xBF\xBF\xEE\xBF\xBE.mov");  // U+EFFF U+EFFE: the bytes FF FE, reversibly
    EXPECT_EQ(o->size, 2u);
  }
  // The slow listing does not look at skipped names.
  const Entry* ds = find(slow, ".DS_Store");
  EXPECT_EQ(ds->kind, kOther);
  EXPECT_EQ(ds->size, 0u);
  EXPECT_FALSE(ds->mtime_ms);
  // The two listings differ here on purpose: the bulk one still reports the real kind.
  EXPECT_EQ(find(*fast, ".DS_Store")->kind, kFile);

  auto l = list_dir(tmp.str());
  EXPECT_TRUE(l.listed);
  EXPECT_EQ(l.entries.size(), 5u);
}

TEST(Bulkdir, AFolderThatCannotBeOpenedIsNotListed) {
  fc::test::TempDir tmp;
  fc::test::write_file(tmp / "file", "x");
  for (auto p : {tmp / "missing", tmp / "file"}) {
    EXPECT_FALSE(read(p.string()));
    EXPECT_TRUE(read_slow(p.string()).empty());
    auto l = list_dir(p.string());
    EXPECT_FALSE(l.listed);
    EXPECT_TRUE(l.entries.empty());
  }
  // Cut at the NUL, this path would name the existing folder and open.
  std::string nul = tmp.str();
  nul.push_back('\0');
  EXPECT_FALSE(read(nul));
}

TEST(Bulkdir, MalformedBatchesAreRefused) {
  // Two records: a good one, then one whose length is 0 / runs past the buffer / has no NUL.
  auto record = [](std::string name, uint16_t reclen, bool nul = true) {
    std::string r(reclen, '\0');
    uint64_t ino = 7;
    std::memcpy(r.data(), &ino, 8);
    std::memcpy(r.data() + 16, &reclen, 2);
    r[18] = 8;  // DT_REG
    std::memcpy(r.data() + 19, name.data(), std::min<size_t>(name.size(), reclen - 19));
    if (!nul) std::fill(r.begin() + 19, r.end(), 'x');
    return r;
  };
  std::string good = record("a.mov", 32);
  int seen = 0;
  auto count = [&](uint64_t, uint8_t, std::string_view name) {
    EXPECT_EQ(name, "a.mov");
    ++seen;
  };
  EXPECT_TRUE(detail::for_each_dirent(good.data(), good.size(), count));
  EXPECT_EQ(seen, 1);
  // A length of 0 would never move the parser forward.
  std::string zero = good + std::string(24, '\0');
  EXPECT_FALSE(detail::for_each_dirent(zero.data(), zero.size(), count));
  // The second record claims 32 bytes but only 24 are left.
  std::string past = good + record("b", 32).substr(0, 24);
  EXPECT_FALSE(detail::for_each_dirent(past.data(), past.size(), count));
  std::string unended = good + record("c", 24, false);
  EXPECT_FALSE(detail::for_each_dirent(unended.data(), unended.size(), count));
}

TEST(Bulkdir, LossyUtf8AndTimes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
  // Nanoseconds are cut, not rounded: 999.999999 ms counts as 999.
  EXPECT_EQ(to_ms(1700000000, 999999999), 1700000000999);
  // Negative nanoseconds count as zero.
  EXPECT_EQ(to_ms(5, -3), 5000);
  struct stat st {};
  st.st_mtim.tv_sec = -1;
  EXPECT_FALSE(mtime_ms(st));
}
