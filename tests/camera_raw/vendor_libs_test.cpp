// The SDK folder rule, the shared result checks and the backend list.
#include "commands/dispatcher.hpp"
#include "bridges/vendor_libs.hpp"
#include "raw_support.hpp"
#include "thumbnail/decode.hpp"

namespace {

using fc::vendor_libs::vendor_lib_dir;

// Checks the rules the camera bridges share: where a kit is looked for, when a decoded buffer or
// text is accepted and freed, which backends are announced, and what a user reads when no frame
// can be decoded. The folder tests steer the code through environment variables in the test
// process itself, so each unsets what it set. Buffers are allocated here with malloc and handed
// over with a free function, which lets the tests count releases.
TEST(VendorLibDir, VariableAsGivenElseTheExecutablesFolder) {
  const std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  ::setenv("FC_TEST_SDK_DIR", "/no/such/folder", 1);
  EXPECT_EQ(vendor_lib_dir("FC_TEST_SDK_DIR"), "/no/such/folder");
  ::setenv("FC_TEST_SDK_DIR", "", 1);
  EXPECT_EQ(vendor_lib_dir("FC_TEST_SDK_DIR"), exe_dir);
  ::setenv("FC_TEST_SDK_DIR", "/bad/\xff", 1);
  EXPECT_EQ(vendor_lib_dir("FC_TEST_SDK_DIR"), exe_dir);
  ::unsetenv("FC_TEST_SDK_DIR");
  EXPECT_EQ(vendor_lib_dir("FC_TEST_SDK_DIR"), exe_dir);
}

// A global, because count_free is a plain function with no state of its own; it is set back to 0
// before each use.
int g_freed = 0;
void count_free(void* p) {
  ++g_freed;
  std::free(p);
}

// A result counts as complete with status 0, a buffer and two sizes above zero. The first three
// rows each break one of these, and the last two carry a failing status; -99 is passed as the
// exception status, so its row gives the text "caught" instead of a code.
TEST(TakeDecoded, RejectsIncompleteResultsAndAlwaysFreesTheBuffer) {
  struct Case {
    int status;
    bool buffer;
    uint32_t w, h;
    const char* error;
  } cases[] = {
      {0, true, 0, 4, "R3D decode failed (code 0)"},
      {0, true, 4, 0, "R3D decode failed (code 0)"},
      {0, false, 4, 4, "R3D decode failed (code 0)"},
      {-5, true, 4, 4, "R3D decode failed (code -5)"},
      {-99, true, 4, 4, "caught"},
  };
  for (const auto& c : cases) {
    g_freed = 0;
    // 96 bytes are a full 4 x 4 picture of three 16-bit channels, so the buffer's size is no
    // reason for a refusal.
    void* buf = c.buffer ? std::malloc(96) : nullptr;
    auto r = fc::vendor_libs::take_decoded(c.status, buf, c.w, c.h, true, count_free, "R3D", -99, "caught");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // A refused result still frees its buffer exactly once, and without a buffer the free function
    // is not called.
    EXPECT_EQ(g_freed, c.buffer ? 1 : 0) << c.error;
  }
  g_freed = 0;
  auto* buf = static_cast<uint16_t*>(std::malloc(2 * 1 * 3 * 2));
  // High and low bytes differ in each sample, so swapped bytes would show: i = 4 gives 0x0102 * 5
  // = 0x050A.
  for (int i = 0; i < 6; ++i) buf[i] = uint16_t(0x0102 * (i + 1));
  auto ok = fc::vendor_libs::take_decoded(0, buf, 2, 1, true, count_free, "R3D", -99, "caught");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(std::get<std::vector<uint16_t>>(ok->samples),
            (std::vector<uint16_t>{0x0102, 0x0204, 0x0306, 0x0408, 0x050A, 0x060C}));
  // Success copies the samples out and frees the buffer too.
  EXPECT_EQ(g_freed, 1);
}

TEST(TakeText, ReplacesBytesThatAreNotUtf8) {
  // C3 announces a two-byte character, but "(" cannot continue it. Just the C3 is replaced and the
  // "(" stays.
  char* t = strdup("lens\tA\xc3(B\n");
  EXPECT_EQ(fc::vendor_libs::take_text(t, [](char* p) { std::free(p); }), "lens\tA\xEF\xBF\xBD(B\n");
  // A null text gives no value, and the free function must not be called for it.
  EXPECT_FALSE(fc::vendor_libs::take_text(nullptr, [](char*) { ADD_FAILURE(); }));
}

TEST(CompiledVendorBackends, AnswersAllFourInOrder) {
  const auto* cmd = fc::app::find_command("compiled_vendor_backends");
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->kind, fc::app::CommandKind::Main);
  fc::app::Call call;
  call.command = "compiled_vendor_backends";
  std::string got;
  ASSERT_TRUE(fc::app::dispatch(call, [&](fc::app::CommandResult r) {
    ASSERT_TRUE(r.ok());
    // The answer is read right after dispatch returns, so this command has to reply before that.
    got = fc::dump_compact(*r);
  }));
  EXPECT_EQ(got, R"(["r3d","braw","arriraw","canonraw"])");
}

}  // namespace

TEST(FrameFailure, NamesTheFormatsWhoseKitIsNotThere) {
  TempDir none, some;
  install_fake_kit(some, "r3d");
  install_fake_kit(some, "arri");
  install_fake_kit(some, "braw");
  install_fake_kit(some, "canon");
  struct Case {
    // Pointers, because a copied TempDir would remove the folder as soon as the copy is destroyed.
    const TempDir* r3d;
    const TempDir* others;
    const char* want;
  };
  // With no kit all four formats are named, with the RED kit alone the other three, and with all
  // four a different sentence is used that blames no absent kit.
  const Case cases[] = {
      {&none, &none,
       "Couldn't decode a frame from this R3D file. Formats like REDCODE, Blackmagic RAW, ARRIRAW, Canon Cinema RAW "
       "decode only through their camera maker's SDK, which isn't enabled in this build."},
      {&some, &none,
       "Couldn't decode a frame from this R3D file. Formats like Blackmagic RAW, ARRIRAW, Canon Cinema RAW decode only "
       "through their camera maker's SDK, which isn't enabled in this build."},
      {&some, &some,
       "Couldn't decode a frame from this R3D file. No decoder in this build can read its video essence — some camera "
       "formats (Sony X-OCN) need a vendor SDK the app doesn't integrate yet. The file is still fully indexed and "
       "tracked."},
  };
  for (const Case& c : cases) {
    ::setenv(fc::vendor_libs::kR3dDirEnv, c.r3d->str().c_str(), 1);
    for (const char* env : {fc::vendor_libs::kBrawDirEnv, fc::vendor_libs::kArriDirEnv, fc::vendor_libs::kCanonDirEnv})
      ::setenv(env, c.others->str().c_str(), 1);
    EXPECT_EQ(fc::thumbnail::frame_failure_message("/card/A001.R3D", "no frame"), c.want);
  }
  // Later tests in this process would otherwise look for kits in folders that are removed when
  // this test ends.
  for (const char* env : {fc::vendor_libs::kR3dDirEnv, fc::vendor_libs::kBrawDirEnv, fc::vendor_libs::kArriDirEnv,
                          fc::vendor_libs::kCanonDirEnv})
    ::unsetenv(env);
}
