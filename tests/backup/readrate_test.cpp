// The read-rate sampler on real files: which file it picks, the size floor, hints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/readrate.hpp"
#include "backup_env.hpp"
#include "support/invoke.hpp"

using namespace fc;
using namespace fc::test;
namespace fs = std::filesystem;

namespace {
constexpr uint64_t MiB = 1048576;
void sized(const std::string& p, uint64_t size) {
  write_file(p, "");
  fs::resize_file(p, size);  // sparse is fine: the sampler reads whatever is there
}
json sample(const std::string& path, const json& hint = nullptr) {
  auto r = invoke("sample_read_rate", {{"path", path}, {"hint", hint}});
  if (!r.result.ok()) return json{{"error", r.result.error()}};
  return *r.result;
}
}  // namespace

TEST(ReadRate, PicksTheLargestVisibleFile) {
  BackupWorld w;
  std::string v = w.src();
  sized(v + "/small.bin", 8 * MiB - 1);
  EXPECT_TRUE(sample(v).is_null());  // nothing of 8 MiB or more
  sized(v + "/.hidden/huge.bin", 64 * MiB);
  sized(v + "/.big.bin", 64 * MiB);
  EXPECT_TRUE(sample(v).is_null());  // hidden files and folders are never visited
  sized(v + "/a/exact.bin", 8 * MiB);
  json s = sample(v);
  ASSERT_TRUE(s.is_object()) << s.dump();
  EXPECT_EQ(s.at("file"), "a/exact.bin");
  EXPECT_EQ(s.at("bytes"), 8 * MiB);
  EXPECT_GT(s.at("bytes_per_sec").get<uint64_t>(), 0u);
  sized(v + "/b/c/larger.bin", 20 * MiB);
  EXPECT_EQ(sample(v).at("file"), "b/c/larger.bin");
  // A hint below the folder is preferred; one that is too small or outside is ignored.
  EXPECT_EQ(sample(v, v + "/a/exact.bin").at("file"), "a/exact.bin");
  EXPECT_EQ(sample(v, v + "/small.bin").at("file"), "b/c/larger.bin");
  sized(w.vols() + "/Other/out.bin", 9 * MiB);
  EXPECT_EQ(sample(v, w.vols() + "/Other/out.bin").at("file"), "b/c/larger.bin");
  EXPECT_EQ(sample(v, w.home() + "/x.bin").at("error"), "Refusing to read outside a mounted volume.");
  EXPECT_EQ(sample(w.home()).at("error"), "Refusing to read outside a mounted volume.");
}

TEST(ReadRate, StopsAtTheByteLimit) {
  BackupWorld w;
  sized(w.src() + "/big.bin", 300 * MiB);
  auto s = readrate::sample_file(w.src(), w.src() + "/big.bin");
  ASSERT_TRUE(s);
  // Exactly 256 MiB, unless the two seconds ran out first (a very slow machine).
  if (s->millis < 1900) EXPECT_EQ(s->bytes, 268435456u) << s->millis << " ms";
  else EXPECT_LE(s->bytes, 268435456u);
  EXPECT_FALSE(readrate::sample_file(w.src(), w.src() + "/missing.bin"));
}

// The search for a file to sample ends at the first file of 512 MiB or more, and looks at no
// more than 400 folders (breadth first, the sampled folder the first).
TEST(ReadRate, SearchStopsAtALargeEnoughFileAndAfter400Folders) {
  struct Case {
    uint64_t top_size;
    const char* expect;
  } cases[] = {{512 * MiB, "top.bin"}, {512 * MiB - 1, "sub/bigger.bin"}};
  for (const auto& c : cases) {
    BackupWorld w;
    sized(w.src() + "/top.bin", c.top_size);
    sized(w.src() + "/sub/bigger.bin", 900 * MiB);
    auto s = readrate::sample_at(w.src());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->file, c.expect) << c.top_size;
  }
  for (int level_one : {398, 399}) {
    BackupWorld w;
    for (int i = 0; i < level_one; ++i) fs::create_directories(w.src() + "/d" + std::to_string(1000 + i));
    sized(w.src() + "/d1000/deeper/big.bin", 9 * MiB);  // folder 400 with 398 beside it, 401 with 399
    auto s = readrate::sample_at(w.src());
    if (level_one == 398) {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->file, "d1000/deeper/big.bin");
    } else {
      EXPECT_FALSE(s) << s->file;
    }
  }
}
