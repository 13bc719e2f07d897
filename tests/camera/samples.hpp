#pragma once
// The field samples (support/samples.hpp) and this folder's fixtures by relative path.
#include <string>

#include "support/samples.hpp"

namespace fc::test {

inline std::string sample(const std::string& rel) { return (samples_dir() / rel).string(); }

inline std::string fixture(const std::string& rel) { return std::string(FC_TEST_DIR) + "/fixtures/camera/" + rel; }

}  // namespace fc::test
