#pragma once
// The shared field samples (../shared/samples beside the repository): $FC_SAMPLES_DIR when
// set, else the folder the build names, else the first "shared/samples" above the source tree
// (a work tree beside the shared folder). A clone on its own has none: the tests that read
// them skip, saying so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fc::test {

inline std::filesystem::path samples_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (const char* env = std::getenv("FC_SAMPLES_DIR"); env && *env) return env;
  if (fs::is_directory(FC_SAMPLES_DIR, ec)) return FC_SAMPLES_DIR;
  for (fs::path p = fs::path(FC_TEST_DIR).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
    if (fs::is_directory(p / "shared/samples", ec)) return p / "shared/samples";
  return FC_SAMPLES_DIR;
}

}  // namespace fc::test

// At the start of a test that reads the samples.
#define FC_REQUIRE_SAMPLES()                                                            \
  do {                                                                                  \
    std::error_code fc_samples_ec;                                                      \
    if (!std::filesystem::is_directory(::fc::test::samples_dir(), fc_samples_ec))       \
      GTEST_SKIP() << "the sample files of ../shared/samples are not there (looked in " \
                   << ::fc::test::samples_dir().string() << ")";                        \
  } while (0)
