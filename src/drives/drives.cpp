/*
 * Finds the external volumes under the volumes root, describes the computer's own volume, names
 * the computer and ejects a volume. Detection gathers one dictionary per volume on parallel
 * threads, plus a registry of disk identities keyed by whole-disk name; the identity rules join
 * the two through the volume's parent disk. Eject checks the path, lets go of what this process
 * holds there and only then unmounts, trying once more when the refusal names this process. The
 * bridge hooks are shared mutable state and sit behind a mutex.
 */
#include "drives/drives.hpp"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "commands/command.hpp"
#include "bridges/av.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "drives/detail.hpp"
#include "drives/text.hpp"
#include "drives/volwatch.hpp"
#include "platform/block_info.hpp"
#include "pathpolicy/path_policy.hpp"

namespace fc::drives {
namespace fs = std::filesystem;
using plist::Value;

void to_json(json& j, const DetectedDrive& d) {
  j = json::object();
  j["mount_point"] = opt(d.mount_point);
  j["name"] = d.name;
  j["filesystem"] = opt(d.filesystem);
  j["total_bytes"] = d.total_bytes;
  j["free_bytes"] = d.free_bytes;
  j["volume_uuid"] = opt(d.volume_uuid);
  j["serial"] = opt(d.serial);
  j["vendor"] = opt(d.vendor);
  j["model"] = opt(d.model);
  j["firmware_revision"] = opt(d.firmware_revision);
  j["media_name"] = opt(d.media_name);
  j["removable"] = d.removable;
  j["smart_status"] = opt(d.smart_status);
  j["solid_state"] = opt(d.solid_state);
  j["protocol"] = opt(d.protocol);
  j["read_only"] = opt(d.read_only);
  j["encrypted"] = opt(d.encrypted);
  j["block_size"] = opt(d.block_size);
  j["is_local"] = d.is_local;
}

namespace detail {

// Looked up on each call, not cached. Only diskutil is tested; if ioreg cannot be run, ioreg_roots
// gives empty lists and detection goes on without those identities.
bool use_tools() { return find_on_path("diskutil").has_value(); }

namespace {

// A failed start, a timeout and a non-zero exit are treated alike, so output cut short by the
// deadline is not parsed.
std::optional<Value> run_plist(const std::vector<std::string>& argv) {
  ProcessOptions po;
  po.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kToolDeadline);
  auto r = run_process(argv, po);
  if (!r || r->timed_out || r->exit_code != 0) return std::nullopt;
  return plist::parse_xml(r->out);
}

}  // namespace

std::vector<Value> ioreg_roots(const std::string& cls) {
  auto doc = run_plist({"ioreg", "-a", "-r", "-c", cls, "-l"});
  if (!doc) return {};
  return roots_of(std::move(*doc));
}

// The answer must be a dictionary because build_record and local_record look their facts up by
// key.
std::optional<Value> diskutil_info(const std::string& path) {
  auto doc = run_plist({"diskutil", "info", "-plist", path});
  if (!doc || !doc->is_dict()) return std::nullopt;
  return doc;
}

}  // namespace detail

namespace {

// Adds to what the registry already holds, so detect can call it twice on Linux: a disk seen again
// takes the newer facts, an empty list changes nothing, and a Thunderbolt pair already listed is
// not repeated.
void fill_registry(Registry& reg, const std::vector<Value>& block, const std::vector<Value>& usb,
                   const std::vector<Value>& tb) {
  for (auto& [k, v] : block_devices(block)) reg.block[k] = v;
  for (auto& [k, v] : usb_identities(usb)) reg.usb[k] = v;
  std::vector<ThunderboltPair> list;
  thunderbolt_identities(tb, reg.thunderbolt, list);
  for (auto& p : list)
    if (std::find(reg.thunderbolt_pairs.begin(), reg.thunderbolt_pairs.end(), p) == reg.thunderbolt_pairs.end())
      reg.thunderbolt_pairs.push_back(p);
}

// Gives nullopt when the folder cannot be opened and an empty list when it has no entries. Names
// keep their raw bytes and come in directory order.
std::optional<std::vector<std::string>> list_volumes_root() {
  std::string root = dirs::volumes_root();
  DIR* d = ::opendir(root.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // Avoids a doubled slash: both "/media" and "/media/" with the entry "usb" give "/media/usb".
    std::string path = root + (root.size() && root.back() == '/' ? "" : "/");
    path += n;
    out.push_back(std::move(path));
  }
  ::closedir(d);
  return out;
}

// What one detection job hands back. With the tools, block and usb stay empty, because ioreg has
// already described the disks of the whole machine.
struct VolumeFacts {
  Value info;
  std::vector<Value> block, usb;
};

}  // namespace

std::vector<DetectedDrive> detect() {
  auto paths = list_volumes_root();
  if (!paths) return {};
  const bool tools = detail::use_tools();
  Registry reg;
  if (tools) {
    fill_registry(reg, detail::ioreg_roots("IOBlockStorageDevice"), detail::ioreg_roots("IOUSBHostDevice"),
                  detail::ioreg_roots("IOThunderboltSwitch"));
  } else {
    fill_registry(reg, {}, {}, detail::linux_thunderbolt_roots());
  }
  // Read once and copied into each job, so the volumes are judged against the same mount table.
  auto mounts = tools ? std::vector<platform::MountEntry>{} : platform::read_mountinfo();
  std::vector<std::function<std::optional<VolumeFacts>()>> jobs;
  for (const auto& p : *paths) {
    // Captured by value, since a job that misses the deadline keeps running after detect has
    // returned and its locals are gone.
    jobs.emplace_back([p, tools, mounts]() -> std::optional<VolumeFacts> {
      if (tools) {
        auto info = detail::diskutil_info(p);
        if (!info) return std::nullopt;
        return VolumeFacts{std::move(*info), {}, {}};
      }
      // A link in the volumes root (as the start-up disk's entry is) is not a volume.
      struct stat st {};
      // lstat examines the entry itself; stat would follow the link and report its target.
      if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
      auto v = detail::linux_volume(p, mounts);
      if (!v) return std::nullopt;
      return VolumeFacts{std::move(v->info), std::move(v->block_roots), std::move(v->usb_roots)};
    });
  }
  // results[i] is taken to belong to paths[i] below, so the jobs must be queued in the order of
  // the paths.
  auto results = detail::run_all<VolumeFacts>(std::move(jobs), detail::kVolumeDeadline);
  // On Linux the disk facts arrive with each volume, so the registry can be completed only after
  // the jobs and must be complete before build_record reads it. Two volumes on one disk may bring
  // the same disk twice; the later entry replaces the earlier.
  if (!tools) {
    std::vector<Value> block, usb;
    for (auto& r : results) {
      if (!r) continue;
      for (auto& b : r->block) block.push_back(b);
      for (auto& u : r->usb) usb.push_back(u);
    }
    fill_registry(reg, block, usb, {});
  }
  std::vector<DetectedDrive> out;
  for (size_t i = 0; i < paths->size(); ++i) {
    if (!results[i]) continue;
    // A volume whose facts lack "Internal" counts as external and is listed.
    if (plist::flag(results[i]->info, "Internal").value_or(false)) continue;
    out.push_back(build_record((*paths)[i], results[i]->info, reg));
  }
  sort_by_name(out);
  return out;
}

// Once HOME is known there is a record even if the volume lookup fails: local_record then gets a
// null pointer and fills in just the fixed fields and the path.
std::optional<DetectedDrive> local_drive() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  std::string home = h;
  std::optional<Value> info;
  if (detail::use_tools()) {
    info = detail::diskutil_info("/");
  } else {
    auto v = detail::linux_volume("/", platform::read_mountinfo());
    if (v) info = std::move(v->info);
  }
  DetectedDrive d = local_record(home, info ? &*info : nullptr);
  return d;
}

namespace {

// Blank output counts as failure, so a caller never gets an empty name.
std::optional<std::string> tool_line(const std::vector<std::string>& argv) {
  ProcessOptions po;
  po.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(detail::kToolDeadline);
  auto r = run_process(argv, po);
  if (!r || r->timed_out || r->exit_code != 0) return std::nullopt;
  std::string t = trim(utf8_lossy(r->out));
  if (t.empty()) return std::nullopt;
  return t;
}

// PRETTY_HOSTNAME of /etc/machine-info, unquoted.
std::optional<std::string> pretty_host_name() {
  std::ifstream in("/etc/machine-info");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 16 characters long, which is also where the value starts. A blank value does
    // not end the search; a later assignment can still answer.
    if (line.compare(0, 16, "PRETTY_HOSTNAME=") != 0) continue;
    std::string v = trim(line.substr(16));
    // The length test keeps a lone quote from being taken as both the opening and the closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    v = trim(utf8_lossy(v));
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> host_name() {
  if (find_on_path("scutil")) {
    // If scutil is present but gives nothing, control moves on to the hostname tool below; the
    // machine-info file is consulted only where scutil is absent.
    if (auto n = tool_line({"scutil", "--get", "ComputerName"})) return n;
  } else if (auto p = pretty_host_name()) {
    return p;
  }
  if (find_on_path("hostname")) return tool_line({"hostname"});
  // One byte is held back from gethostname, so the zeroed last byte ends the string even if the
  // name was cut.
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string t = trim(utf8_lossy(buf));
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// ---- eject ----

bool dissenter_is(const std::string& text, uint32_t pid) {
  std::string low = ascii_lower(text);
  std::string digits = std::to_string(pid);
  for (const std::string needle : {"dissented by pid ", "dissenter pid "}) {
    // Goes on past a failed match, since a refusal can list several processes.
    for (size_t at = low.find(needle); at != std::string::npos; at = low.find(needle, at + 1)) {
      size_t s = at + needle.size();
      // The position is at most low.size(), which compare accepts; a text ending right after the
      // needle simply does not match.
      if (low.compare(s, digits.size(), digits) != 0) continue;
      size_t after = s + digits.size();
      // For pid 12, "dissented by pid 123" matches the digits but is followed by "3", so it is
      // rejected; "dissented by pid 12." is accepted.
      if (after >= low.size() || !(low[after] >= '0' && low[after] <= '9')) return true;
    }
  }
  return false;
}

namespace {

// Guards g_hooks, which set_bridge_hooks may replace while an eject runs on another thread.
std::mutex g_hooks_mu;
BridgeHooks g_hooks;

void purge_prefix(const std::string& p) {
  std::function<void(const std::string&)> f;
  {
    // The hook is copied under the lock and called after it is released, so a hook that itself
    // calls set_bridge_hooks does not deadlock.
    std::lock_guard lk(g_hooks_mu);
    f = g_hooks.purge_prefix;
  }
  if (f) f(p);
  else fc_av_purge_prefix(p.c_str());
}

// The wider purge, which eject uses only after a refusal has named this process. It copies its
// hook under the lock as purge_prefix does.
void purge_all() {
  std::function<void()> f;
  {
    std::lock_guard lk(g_hooks_mu);
    f = g_hooks.purge;
  }
  if (f) f();
  else fc_av_purge();
}

std::string tool_text(const std::string& s) { return trim(utf8_lossy(s)); }

// The tool's failure text: its standard error, else its output, else the fallback.
std::string failure_text(const ProcessOutput& out, const std::string& fallback) {
  if (auto e = tool_text(out.err); !e.empty()) return e;
  if (auto o = tool_text(out.out); !o.empty()) return o;
  return fallback;
}

std::string start_error(const std::string& raw, const std::string& prog) {
  // run_process names the program first ("diskutil: No such file..."); the sentence has it.
  if (raw.compare(0, prog.size() + 2, prog + ": ") == 0) return raw.substr(prog.size() + 2);
  return raw;
}

// Here, as in linux_eject and run_eject, nullopt means success and a string is the reason for
// failure. That string is also what dissenter_is searches.
std::optional<std::string> diskutil_eject(const std::string& path) {
  ProcessOptions po;
  po.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(detail::kEjectDeadline);
  auto r = run_process({"diskutil", "eject", path}, po);
  if (!r) return "Couldn't run diskutil: " + start_error(r.error(), "diskutil");
  if (r->exit_code == 0 && !r->timed_out) return std::nullopt;
  return failure_text(*r, "diskutil could not eject the drive.");
}

// Adds one line per holder in the wording dissenter_is looks for, for example "Dissented by PID
// 412 (bash)." This is how eject can recognise its own process on Linux, where umount2 reports no
// more than EBUSY.
std::string busy_text(const std::string& path, const std::string& base) {
  std::string t = base.empty() ? "Couldn't unmount " + path + ": the drive is in use." : base;
  for (const auto& [pid, comm] : detail::holders_of(path)) {
    t += "\nDissented by PID " + std::to_string(pid);
    if (!comm.empty()) t += " (" + utf8_lossy(comm) + ")";
    t += ".";
  }
  return t;
}

// Unmounts through udisks when it is there, else with umount(2); powers the disk off where
// udisks can. Success gives nullopt.
std::optional<std::string> linux_eject(const std::string& path) {
  auto mount = platform::mount_at(platform::read_mountinfo(), path);
  std::string source = mount ? mount->source : "";
  std::string udisks_text;
  // Sources that are not under /dev/, such as network shares, go straight to umount2. A match also
  // proves that mount is set, because source is empty without one.
  if (find_on_path("udisksctl") && source.compare(0, 5, "/dev/") == 0) {
    ProcessOptions po;
    po.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(detail::kEjectDeadline);
    auto r = run_process({"udisksctl", "unmount", "--no-user-interaction", "-b", source}, po);
    if (r && r->exit_code == 0 && !r->timed_out) {
      // Loop devices are not powered off. For other disks the result of the power-off is ignored,
      // since the volume is already unmounted by then.
      if (auto f = platform::block_facts(mount->major, mount->minor); f && f->disk.compare(0, 4, "loop") != 0) {
        (void)run_process({"udisksctl", "power-off", "--no-user-interaction", "-b", "/dev/" + f->disk}, po);
      }
      return std::nullopt;
    }
    // The empty fallback leaves udisks_text empty when the tool said nothing, so the messages
    // below use their own wording. umount2 is still tried after this failure.
    if (r) udisks_text = failure_text(*r, "");
  }
  // umount(2) on a dead network mount can block; it runs on its own thread with a deadline.
  std::vector<std::function<std::optional<int>()>> job;
  // errno is returned as the job's value because it is per thread and could not be read by the
  // caller. The path is copied, as the thread may outlive this call.
  job.emplace_back([path]() -> std::optional<int> { return ::umount2(path.c_str(), 0) == 0 ? 0 : errno; });
  auto res = detail::run_all<int>(std::move(job), detail::kEjectDeadline);
  // The job itself always returns a number, so a missing result means it did not finish in time or
  // did not run through.
  if (!res[0]) return "Couldn't unmount " + path + ": the drive did not answer in time.";
  int e = *res[0];
  if (e == 0) return std::nullopt;
  if (e == EBUSY) return busy_text(path, udisks_text);
  if (!udisks_text.empty()) return udisks_text;
  return "Couldn't unmount " + path + ": " + os_error_text(e) + ".";
}

std::optional<std::string> run_eject(const std::string& path) {
  if (detail::use_tools()) return diskutil_eject(path);
  return linux_eject(path);
}

// Compares path text without touching the disk. "/Volumes/X/" is directly under "/Volumes", while
// "/Volumes/X/Y" is not, and "/Volumes/X/.." normalises to "/Volumes" and fails too.
bool parent_is(const fs::path& p, const fs::path& root) {
  fs::path a = p.lexically_normal(), b = root.lexically_normal();
  if (!a.has_filename()) a = a.parent_path();
  // The root path "/" has no file name either but must stay as it is.
  if (!b.has_filename() && b != b.root_path()) b = b.parent_path();
  return a.has_parent_path() && a.parent_path() == b && a.filename() != "." && a.filename() != "..";
}

// A mount point directly under the volumes root (the path and its real path).
bool is_volume_mount(const std::string& path) {
  if (!pathpolicy::assert_volume_dir(path).ok()) return false;
  std::string root = dirs::volumes_root();
  // Tested on the path as given and again on its resolved form, so a link under the root that
  // leads elsewhere is refused.
  if (!parent_is(path, root)) return false;
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  fs::path real_root = fs::canonical(root, ec);
  // ec holds the outcome of the second call alone. If the first one failed, real is empty, has no
  // parent, and parent_is refuses it.
  if (ec || !parent_is(real, real_root)) return false;
  auto table = platform::read_mountinfo();
  // The mount table may list the volume under either spelling, so one match is enough.
  return platform::mount_at(table, path).has_value() || platform::mount_at(table, real.string()).has_value();
}

}  // namespace

void set_bridge_hooks(BridgeHooks hooks) {
  std::lock_guard lk(g_hooks_mu);
  g_hooks = std::move(hooks);
}

Status eject(const std::string& mount_point) {
  std::string path = trim(mount_point);
  if (path.empty()) return err("No mount point for that drive.");
  // A zero byte would end the path early at c_str(), so the path checked and the path unmounted
  // could differ.
  if (path.find('\0') != std::string::npos || !is_volume_mount(path))
    return err("Refusing to eject " + utf8_lossy(mount_point) + ": not a mounted volume.");
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  // Letting go comes before the unmount, because files this process holds open would keep the
  // volume busy. When trimming changed the path, both spellings are released.
  volwatch::release(mount_point);
  if (path != mount_point) volwatch::release(path);
  purge_prefix(path);
  auto failure = run_eject(path);
  if (!failure) return {};
  // Only a refusal naming this process earns a second try, after the wider purge. A volume held by
  // another program is reported at once.
  if (dissenter_is(*failure, pid)) {
    purge_all();
    failure = run_eject(path);
    if (!failure) return {};
  }
  // This can be true only for the second attempt's refusal: a first one that named this process
  // was either retried successfully or replaced.
  if (dissenter_is(*failure, pid))
    return err(
        "Fennel Crag itself is holding this drive open, which is a bug on our side. Quit Fennel Crag and reopen it, "
        "then eject.\n\n" +
        *failure);
  return err(*failure);
}

// ---- commands ----

namespace {

json to_answer(const DetectedDrive& d) { return json(d); }

app::CommandResult detect_drives_cmd(const app::Call&) {
  // Starts as an empty array, so finding no drives answers [] and not null.
  json arr = json::array();
  for (const auto& d : detect()) arr.push_back(to_answer(d));
  return arr;
}

app::CommandResult detect_local_drive_cmd(const app::Call&) {
  auto d = local_drive();
  if (!d) return json(nullptr);
  return to_answer(*d);
}

// The folder the agent looks for drives in; the pages test paths against it.
app::CommandResult volumes_root_cmd(const app::Call&) { return json(dirs::volumes_root()); }

app::CommandResult host_name_cmd(const app::Call&) {
  auto n = host_name();
  if (!n) return json(nullptr);
  return json(*n);
}

app::CommandResult eject_drive_cmd(const app::Call& c) {
  // The pages hold the mount point as name text, so it is converted before eject compares it with
  // the real paths.
  auto mp = pathpolicy::raw_volume_path(c.arg<std::string>("mountPoint"));
  auto st = eject(mp);
  if (!st) return err(st.error());
  return json(nullptr);
}

}  // namespace

// detect_drives and eject_drive can wait on deadlines of 20 and 60 seconds or more, so they are
// registered as background commands.
FC_COMMANDS({{"detect_drives", detect_drives_cmd, app::kBackground},
             {"detect_local_drive", detect_local_drive_cmd, app::kMain},
             {"host_name", host_name_cmd, app::kMain},
             {"volumes_root", volumes_root_cmd, app::kMain},
             {"eject_drive", eject_drive_cmd, app::kBackground}});

}  // namespace fc::drives
