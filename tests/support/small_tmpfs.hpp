#pragma once
// A small tmpfs mounted at a folder for the life of the object, so a test can fill a file system
// up; lazily unmounted when it goes away. Mounting needs root: `why` says why it did not mount.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fc::test {

class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& at, const std::string& size) : at_(at) {
    if (::geteuid() != 0) {
      why = "needs root to mount a small file system";
      return;
    }
    std::filesystem::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) why = "tmpfs mount refused";
  }
  ~SmallTmpfs() {
    if (why.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return why.empty(); }

  std::string why;

 private:
  std::filesystem::path at_;
};

}  // namespace fc::test
