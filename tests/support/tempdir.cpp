/*
 * Implements the scoped helpers: constructors change the file system or the environment,
 * destructors undo it.
 */
#include "support/tempdir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace fc::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fc-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* v = ::getenv(name_.c_str())) {
    // Tells a variable that was set but empty from one that was unset.
    had_ = true;
    old_ = v;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

}  // namespace fc::test
