/*
 * Checks that a capped read returns the bytes of a regular file and gives each kind of refusal its
 * own error text.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/atomic_file.hpp"
#include "support/tempdir.hpp"

namespace {

TEST(ReadRegularFile, ReadsUpToTheCapAndRefusesEverythingElse) {
  fc::test::TempDir dir;
  const auto file = dir.path() / "clip.srt";
  fc::test::write_file(file, "0123456789");
  // Opening a pipe for reading normally blocks until a writer comes, so a reader that simply
  // opened the path would hang here.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);  // never opened for writing

  // The cap is inclusive: ten bytes pass with a cap of 10 and are refused with 9.
  EXPECT_EQ(fc::read_regular_file(file, 10).value(), "0123456789");
  EXPECT_EQ(fc::read_file(file).value(), "0123456789");

  struct Case {
    std::filesystem::path path;
    uint64_t cap;
    std::string error;
  };
  // The NUL path is built with an explicit length of 3; without it the string would end after "a".
  const Case refused[] = {
      {file, 9, "file is larger than 9 bytes"},
      {dir.path() / "pipe", 1 << 20, "not a regular file"},
      {dir.path(), 1 << 20, "not a regular file"},
      {std::string("a\0b", 3), 1 << 20, "path contains a NUL byte"},
  };
  for (const auto& c : refused) {
    auto r = fc::read_regular_file(c.path, c.cap);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  auto missing = fc::read_regular_file(dir.path() / "none", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos);
}

}  // namespace
