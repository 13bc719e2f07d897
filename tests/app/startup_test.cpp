// What a run loads: the desktop shell's libraries (GTK, WebKitGTK) only in a desktop run;
// fc-invoke, the tests and a headless agent never map them; libheif only once it is used; and
// fc-invoke starts without the libraries it loads on first use (video, images, vision, label
// printers, the network, GIO), which the commands that need them still reach.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "common/process.hpp"
#include "shell/core/backends.hpp"
#include "support/tempdir.hpp"

namespace {

bool names_desktop_libraries(const std::string& text) {
  return text.find("libgtk-3") != std::string::npos || text.find("libwebkit2gtk") != std::string::npos ||
         text.find("fennel-crag-gtk") != std::string::npos;
}

std::string maps_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(StartUp, CommandsAndTheHeadlessAgentNeverLoadTheDesktopShell) {
  // This program links the libraries fc-invoke loads on first use, and none of the shell's.
  EXPECT_FALSE(names_desktop_libraries(maps_of(::getpid())));
  if (fc::shell::backend_module_built("gtk")) {
    EXPECT_TRUE(std::filesystem::exists(fc::shell::backend_module_path("gtk")))
        << fc::shell::backend_module_path("gtk");
  }

  // fc-invoke's libraries, as the dynamic loader lists them.
  fc::ProcessOptions o;
  o.env_set = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
  o.deadline = std::chrono::seconds(30);
  auto listed = fc::run_process({std::string(FC_BIN_DIR) + "/fc-invoke", "host_name", "{}"}, o);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_NE(listed->out.find("libc.so"), std::string::npos) << listed->out;
  EXPECT_FALSE(names_desktop_libraries(listed->out)) << listed->out;
  // HEIF and its codecs load when a HEIF file is first read or written (bridges/heif_runtime.cpp).
  EXPECT_EQ(listed->out.find("libheif"), std::string::npos) << listed->out;
#ifdef FC_LAZY_LINK_BUILT
  for (const char* lib :
       {"libavcodec", "libavformat", "libswscale", "libtesseract", "libopencv_core", "libcurl", "libsodium",
        "libcrypto", "libusb", "libgio", "libglib", "libturbojpeg", "libtiff", "liblcms2", "libwebp"})
    EXPECT_EQ(listed->out.find(lib), std::string::npos) << lib << " in\n" << listed->out;
#endif

  // A headless agent, once it serves its pages, even with a display named.
  fc::test::TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string agent = std::string(FC_BIN_DIR) + "/fennel-crag";
  const std::string home = dir.str();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    ::setenv("FC_VOLUMES_ROOT", home.c_str(), 1);
    ::setenv("FC_SHELL", "headless", 1);
    ::setenv("DISPLAY", ":99", 1);
    ::execl(agent.c_str(), agent.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen;
  char buf[512];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.find("library page at") == std::string::npos && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  const std::string maps = maps_of(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  ASSERT_NE(seen.find("library page at"), std::string::npos) << seen;
  EXPECT_FALSE(maps.empty());
  EXPECT_FALSE(names_desktop_libraries(maps));
}
