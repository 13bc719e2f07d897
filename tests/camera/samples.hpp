#pragma once
// Where the field samples are: FC_SAMPLES_DIR as built, else the first "shared/samples"
// found above the source tree (a work tree beside the shared folder).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fc::test {

inline std::filesystem::path samples_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(FC_SAMPLES_DIR, ec)) return FC_SAMPLES_DIR;
  for (fs::path p = fs::path(FC_TEST_DIR).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
    if (fs::is_directory(p / "shared/samples", ec)) return p / "shared/samples";
  return FC_SAMPLES_DIR;
}

inline std::string sample(const std::string& rel) { return (samples_dir() / rel).string(); }

inline std::string fixture(const std::string& rel) { return std::string(FC_TEST_DIR) + "/fixtures/camera/" + rel; }

}  // namespace fc::test
