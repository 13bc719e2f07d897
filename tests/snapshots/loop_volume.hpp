#pragma once
// A real volume for tests: an image file formatted as ext4 or exFAT, attached to a loop
// device and mounted (exFAT through FUSE). Needs root; `make` answers null with the reason
// when the volume cannot be had, so callers skip cleanly. The destructor unmounts and
// detaches whatever is still attached.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/process.hpp"

namespace fc::test {

class LoopVolume {
 public:
  enum class Kind { Ext4, ExfatFuse };

  static std::unique_ptr<LoopVolume> make(Kind kind, const std::filesystem::path& image,
                                          const std::filesystem::path& mount_point, int mib, std::string* why) {
    auto fail = [&](const std::string& m) -> std::unique_ptr<LoopVolume> {
      if (why) *why = m;
      return nullptr;
    };
    if (::geteuid() != 0) return fail("needs root to mount a loop volume");
    std::error_code ec;
    std::filesystem::create_directories(mount_point, ec);
    std::filesystem::create_directories(image.parent_path(), ec);
    if (!run({"truncate", "-s", std::to_string(mib) + "M", image.string()})) return fail("truncate failed");
    bool formatted = kind == Kind::Ext4 ? run({"mkfs.ext4", "-q", "-F", "-E", "nodiscard", image.string()})
                                        : run({"mkfs.exfat", image.string()});
    if (!formatted) return fail("formatting the image failed (mkfs.ext4 / mkfs.exfat missing?)");
    auto lo = fc::run_process({"losetup", "-f", "--show", image.string()});
    if (!lo.ok() || lo->exit_code != 0) return fail("losetup refused: " + (lo.ok() ? lo->err : lo.error()));
    std::string dev = lo->out.substr(0, lo->out.find('\n'));
    std::unique_ptr<LoopVolume> v(new LoopVolume(dev, mount_point));
    bool mounted = kind == Kind::Ext4 ? run({"mount", "-t", "ext4", dev, mount_point.string()})
                                      : run({"mount.exfat-fuse", dev, mount_point.string()});
    if (!mounted) return fail("mounting " + dev + " was refused");
    v->mounted_ = true;
    return v;
  }

  ~LoopVolume() {
    unmount();
    for (int i = 0; i < 50; ++i) {
      if (run({"losetup", "-d", dev_})) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Unmounts now (lazily when busy, as a pulled drive would leave it); true when done.
  bool unmount() {
    if (!mounted_) return true;
    if (!run({"umount", mount_point_.string()}) && !run({"umount", "-l", mount_point_.string()})) return false;
    mounted_ = false;
    return true;
  }

  const std::string& device() const { return dev_; }
  const std::filesystem::path& mount_point() const { return mount_point_; }

 private:
  LoopVolume(std::string dev, std::filesystem::path mp) : dev_(std::move(dev)), mount_point_(std::move(mp)) {}
  static bool run(const std::vector<std::string>& argv) {
    fc::ProcessOptions o;
    o.deadline = std::chrono::milliseconds(60000);
    auto r = fc::run_process(argv, o);
    return r.ok() && r->exit_code == 0;
  }
  std::string dev_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

}  // namespace fc::test
