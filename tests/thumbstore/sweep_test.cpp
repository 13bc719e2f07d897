/*
 * Checks the clean-up of capture folders that were left without an index. stub() makes a folder in
 * the library and sets back its modification time; sweep_capture_stubs then removes those older
 * than the limit and returns how many, and run_startup_sweep does this for the current root and
 * logs the count. Most of the cases are folders that must survive, since the sweep deletes files
 * for good.
 */
#include "store_env.hpp"

using namespace fc;
using namespace fc::test;
namespace ts = fc::thumbstore;
using namespace std::chrono_literals;

class Sweep : public StoreTest {
 protected:
  fs::path lib;
  void SetUp() override {
    // The base has to go first: marked_root needs the environment it sets.
    StoreTest::SetUp();
    lib = marked_root();
  }
  fs::path stub(const std::string& rel, std::chrono::minutes age,
                std::vector<std::string> files = {"0123456789abcdef_0.jpg"}) {
    fs::path f = lib / rel;
    fs::create_directories(f);
    for (const auto& n : files) write_file(f / n, "x");
    // Set last, because adding files to a folder renews its modification time. A negative age
    // gives a time in the future.
    fs::last_write_time(f, fs::file_time_type::clock::now() - age);
    return f;
  }
};

TEST_F(Sweep, RemovesOnlyOldStubsOfTheStore) {
  auto old_stub = stub("drive/old", 11min, {"0123456789abcdef_0.jpg", "0123456789abcdef_slate.jpg"});
  auto fresh = stub("drive/fresh", 9min);
  auto heic_only = stub("drive/heic", 60min, {"0123456789abcdef_0_hi.heic"});
  auto future = stub("drive/future", -60min);
  auto masters = stub("masters/drive", 60min);
  auto with_index = stub("drive/indexed", 24 * 60min);
  ASSERT_TRUE(ts::write_capture_index(with_index, index_of("drive", "indexed", {}, std::nullopt, true)).ok());
  // Writing the index has just renewed the folder's time; setting it back leaves the index as the
  // reason it is kept.
  fs::last_write_time(with_index, fs::file_time_type::clock::now() - 24h);
  // A user's own photo folder that happens to sit in the library.
  auto photos = stub("Photos/2024", 60min, {"IMG_0001.jpg", "IMG_0002.jpg"});
  auto mixed = stub("drive/mixed", 60min, {"0123456789abcdef_0.jpg", "family.png"});
  // Links are never followed.
  write_file(tmp / "elsewhere" / "cap" / "0123456789abcdef_0.jpg", "x");
  fs::last_write_time(tmp / "elsewhere" / "cap", fs::file_time_type::clock::now() - 60min);
  fs::create_directory_symlink(tmp / "elsewhere", lib / "linkdrive");
  // A folder being written is left alone.
  auto busy = stub("drive/busy", 60min);
  // This guard lives to the end of the test, so it covers the sweep below.
  ts::ActiveCapture writing(busy);

  // The limit of 600 s lies between the two ages: 11 min is 660 s and goes, 9 min is 540 s and
  // stays.
  EXPECT_EQ(ts::sweep_capture_stubs(lib, 600s), 1u);
  EXPECT_FALSE(fs::exists(old_stub));
  for (const auto& kept : {fresh, heic_only, future, masters, with_index, busy}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::exists(photos / "IMG_0001.jpg"));
  EXPECT_TRUE(fs::exists(mixed / "family.png"));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "cap" / "0123456789abcdef_0.jpg"));
}

TEST_F(Sweep, NeedsTheMarkerAndAnExistingRoot) {
  auto s = stub("drive/old", 60min);
  fs::remove(lib / ".fennelcrag-library.json");
  // The stub is old enough to go, so the missing marker alone holds the sweep back.
  EXPECT_EQ(ts::sweep_capture_stubs(lib, 600s), 0u);
  EXPECT_TRUE(fs::exists(s));
  EXPECT_EQ(ts::sweep_capture_stubs(tmp / "missing", 600s), 0u);
}

TEST_F(Sweep, StartupSweepLogsTheCount) {
  stub("drive/a", 11min);
  stub("drive/b", 11min);
  testing::internal::CaptureStdout();
  ts::run_startup_sweep();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[thumbstore] removed 2 unfinished capture folder(s) with no index"), std::string::npos) << out;
  testing::internal::CaptureStdout();
  ts::run_startup_sweep();
  // With both folders gone the count is zero, and then no line is logged.
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("[thumbstore]"), std::string::npos);
}
