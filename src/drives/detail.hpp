#pragma once
// Internals of the drives module shared by its source files and its tests.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drives/identity.hpp"
#include "drives/plist.hpp"
#include "platform/mountinfo.hpp"

namespace fc::drives::detail {

// Deadlines of the child processes and of the per-volume work (a dead network mount must not
// hang detection).
inline constexpr std::chrono::seconds kToolDeadline{20};
inline constexpr std::chrono::seconds kVolumeDeadline{20};
inline constexpr std::chrono::seconds kEjectDeadline{60};

// True when the system tools ("diskutil") are on PATH; else the Linux layers answer.
bool use_tools();

// "ioreg -a -r -c <class> -l": the root dictionaries, empty on any failure.
std::vector<plist::Value> ioreg_roots(const std::string& cls);
// "diskutil info -plist <path>": the top-level dictionary, nullopt on any failure.
std::optional<plist::Value> diskutil_info(const std::string& path);

// The Linux stand-in for both: the "diskutil"-shaped dictionary of the volume mounted at
// `path` and the registry roots its disk contributes (block device and USB chain, named
// "disk<N>" after the device numbers); nullopt when nothing is mounted there.
struct LinuxVolume {
  plist::Value info;
  std::vector<plist::Value> block_roots;
  std::vector<plist::Value> usb_roots;
};
std::optional<LinuxVolume> linux_volume(const std::string& path, const std::vector<platform::MountEntry>& mounts);
// Registry roots of every Thunderbolt switch.
std::vector<plist::Value> linux_thunderbolt_roots();

// Runs each job on its own thread and waits until all finished or the deadline passed; a job
// that threw or did not finish gives nullopt. Threads past the deadline are left to finish
// on their own (they own their inputs).
template <class T>
std::vector<std::optional<T>> run_all(std::vector<std::function<std::optional<T>()>> jobs,
                                      std::chrono::milliseconds deadline);

// The processes holding files, folders or the working folder on the volume at `mount`.
std::vector<std::pair<int, std::string>> holders_of(const std::string& mount);

}  // namespace fc::drives::detail

#include "drives/run_all.inl"
