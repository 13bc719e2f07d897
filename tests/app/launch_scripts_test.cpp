// Which build scripts/run starts and which one the tests get: scripts/run builds a product
// agent (no test hooks: no test routes for dialog answers, drops or menu choices) in a folder of
// its own, scripts/build alone makes the test build in build/. The scripts run for real in a copy
// of the tree, with a stand-in `cmake` on PATH that records how it was called.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;

namespace {

struct Tree {
  fc::test::TempDir tmp;
  fs::path top = tmp / "tree";
  fs::path log = tmp / "cmake.log";
  Tree() {
    fs::create_directories(top / "scripts" / "deps");
    for (const char* s : {"run", "build", "setup", "start"})
      fs::copy_file(fs::path(FC_SOURCE_DIR) / "scripts" / s, top / "scripts" / s);
    fc::test::write_file(top / "scripts" / "deps" / "none.apt", "");
    // The stand-in configures nothing: it leaves what scripts/start needs in the build folder
    // (settings for the real hosted service, so no stand-in starts, and an agent that says so).
    fc::test::write_file(tmp / "bin" / "cmake", R"(#!/bin/sh
echo "$*" >>")" + log.string() + R"("
while [ $# -gt 0 ]; do
  case "$1" in -B|--build) dir=$2; shift ;; esac
  shift
done
mkdir -p "$dir/bin"
printf 'FC_HOSTED_TARGET=hosted\n' >"$dir/hosted-local.env"
printf '#!/bin/sh\necho "agent of %s"\n' "$dir" >"$dir/bin/fennel-crag"
chmod +x "$dir/bin/fennel-crag"
)");
    fs::permissions(tmp / "bin" / "cmake", fs::perms(0755));
  }
  fc::ProcessOutput run(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {}) {
    fc::ProcessOptions o;
    o.env_set = std::move(env);
    o.env_set.emplace_back("PATH", (tmp / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    auto r = fc::run_process({"bash", (top / "scripts" / script).string()}, o);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : fc::ProcessOutput{};
  }
  std::string calls() {
    auto t = fc::read_file(log);
    return t.ok() ? *t : "";
  }
};

}  // namespace

TEST(LaunchScripts, RunStartsAProductBuildOfItsOwnAndTheTestsBuildKeepsItsHooks) {
  Tree t;
  auto run = t.run("run", {{"FC_BUILD_DIR", ""}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string own = (t.top / "build-run").string();
  EXPECT_NE(run.out.find("agent of " + own), std::string::npos) << run.out;
  std::string calls = t.calls();
  EXPECT_NE(calls.find("-B " + own + " "), std::string::npos) << calls;
  EXPECT_NE(calls.find("-DFC_TEST_HOOKS=OFF"), std::string::npos) << calls;
  EXPECT_NE(calls.find("-DFC_BUILD_TESTS=OFF"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("-DFC_TEST_HOOKS=ON"), std::string::npos) << calls;
  EXPECT_FALSE(fs::exists(t.top / "build")) << "scripts/run touched the tests' build";

  fs::remove(t.log);
  auto build = t.run("build", {{"FC_BUILD_DIR", ""}, {"FC_PRODUCT_BUILD", ""}});
  EXPECT_EQ(build.exit_code, 0) << build.err;
  calls = t.calls();
  EXPECT_NE(calls.find("-B " + (t.top / "build").string() + " "), std::string::npos) << calls;
  EXPECT_NE(calls.find("-DFC_TEST_HOOKS=ON"), std::string::npos) << calls;
  EXPECT_NE(calls.find("-DFC_BUILD_TESTS=ON"), std::string::npos) << calls;
}
