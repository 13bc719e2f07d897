// The store's commands as the pages reach them: through fc-invoke, a real child process.
#include "common/process.hpp"
#include "store_env.hpp"

using namespace fc;
using namespace fc::test;
namespace ts = fc::thumbstore;

// Runs each command in a new child process that shares the test's directories but none of its
// memory, so state passes between calls only through files. The helpers unwrap the reply: ok
// expects a result and error expects a message.
class Invoke : public StoreTest {
 protected:
  // {"ok": ...} or {"err": ...} of one command.
  json run(const std::string& cmd, const json& args = json::object()) {
    ProcessOptions o;
    // These variables point the child at the temporary data, home and volumes folders; otherwise
    // it would work on the real user's library.
    o.env_set = {{"XDG_DATA_HOME", data.string()}, {"HOME", home.string()}, {"FC_VOLUMES_ROOT", vols.string()}};
    // A child that hangs ends the wait after a minute instead of blocking the test run.
    o.deadline = std::chrono::seconds(60);
    auto r = run_process({std::string(FC_BIN_DIR) + "/fc-invoke", cmd, args.dump()}, o);
    // EXPECT is used because gtest's ASSERT macros return without a value and can't stand in a
    // function that returns JSON.
    EXPECT_TRUE(r.ok());
    auto j = parse_json(r->out);
    EXPECT_TRUE(j) << r->out << r->err;
    return j ? *j : json();
  }
  // Tests for the presence of "ok", not its value, because commands with nothing to return answer
  // {"ok": null}, which callers compare with nullptr.
  json ok(const std::string& cmd, const json& args = json::object()) {
    json j = run(cmd, args);
    EXPECT_TRUE(j.contains("ok")) << cmd << " " << j.dump();
    return j.value("ok", json());
  }
  std::string error(const std::string& cmd, const json& args = json::object()) {
    json j = run(cmd, args);
    EXPECT_TRUE(j.contains("err")) << cmd << " " << j.dump();
    return j.value("err", std::string());
  }
};

TEST_F(Invoke, ACaptureReadsBackAndIsManaged) {
  fs::path r = marked_root();
  const std::string k = "0123456789abcdef";
  fs::path f = ts::capture_dir(r, "drive-1", "cap-1");
  std::string frame0 = jpeg_of(512, 288);
  ASSERT_TRUE(ts::write_frame(f, k, 0, frame0).ok());
  ASSERT_TRUE(ts::write_frame_hires(f, k, 0, jpeg_of(1600, 900)).ok());
  ASSERT_TRUE(ts::write_frame_slate(f, k, jpeg_of(200, 100)).ok());
  auto e = clip("Card/A.mov", k, 1);
  e.meta = ojson::parse(R"({"codec":"prores"})");
  // This capture is the newer one and is marked partial; the one below is a day older and
  // finished. The listing checks depend on both differences.
  ASSERT_TRUE(ts::write_capture_index(f, index_of("drive-1", "cap-1", {e}, "2025-03-02T00:00:00Z", true)).ok());
  ASSERT_TRUE(ts::write_capture_index(ts::capture_dir(r, "drive-1", "old"),
                                      index_of("drive-1", "old", {}, "2025-03-01T00:00:00Z", false))
                  .ok());

  json args = {{"driveId", "drive-1"}, {"captureId", "cap-1"}, {"key", k}, {"frame", 0}};
  EXPECT_EQ(ok("read_thumb", args), ts::detail::b64_encode(frame0));
  auto hi = ts::detail::b64_decode(ok("read_thumb_hires", args).get<std::string>());
  ASSERT_TRUE(hi);
  EXPECT_EQ(imageio::sniff(*hi), imageio::Format::Jpeg);
  // The still may be kept as HEIC or JPEG, depending on the machine's encoder, but the command
  // answers with a JPEG at full width either way.
  EXPECT_EQ(imageio::decode(*hi)->width, 1600u);
  EXPECT_EQ(ok("read_thumb_slate", {{"driveId", "drive-1"}, {"captureId", "cap-1"}, {"key", k}}),
            ts::detail::b64_encode(slurp(f / (k + "_slate.jpg"))));
  args["frame"] = -1;
  EXPECT_EQ(ok("thumb_file_path", args), (f / (k + "_slate.jpg")).string());
  args["frame"] = -1;
  // Frame -1 means the slate for thumb_file_path, but read_thumb rejects it while decoding its
  // arguments, before looking for a file.
  EXPECT_NE(error("read_thumb", args).find("invalid args `frame` for command `read_thumb`"), std::string::npos);
  args["frame"] = 5;
  EXPECT_EQ(error("thumb_file_path", args), "that still isn't stored on this Mac");

  auto partial = ok("partial_capture", {{"driveId", "drive-1"}});
  EXPECT_EQ(partial["captureId"], "cap-1");
  // The answer is the stored index, field for field and in its order.
  EXPECT_EQ(partial.dump(), slurp(f / "index.json"));
  // Two captures are on disk, but the partial one isn't listed until it is finished.
  EXPECT_EQ(ok("list_drive_captures", {{"driveId", "drive-1"}}).size(), 1u);
  EXPECT_EQ(ok("finish_partial_capture", {{"driveId", "drive-1"}, {"captureId", "cap-1"}}), nullptr);
  EXPECT_EQ(ok("partial_capture", {{"driveId", "drive-1"}}), nullptr);
  EXPECT_EQ(error("finish_partial_capture", {{"driveId", "drive-1"}, {"captureId", "nope"}}), "no such capture");
  // Once finished, the capture of 2 March comes before the one of 1 March.
  EXPECT_EQ(ok("list_drive_captures", {{"driveId", "drive-1"}})[0]["captureId"], "cap-1");
  EXPECT_EQ(ok("list_all_captures_meta"),
            json::parse(R"([{"driveId":"drive-1","clips":[{"path":"Card/A.mov","meta":{"codec":"prores"}}]}])"));

  // A frame reference may be an object or a [key, frame] pair, and both forms can be mixed in one
  // list. The third still doesn't exist, so null holds its place.
  auto webp =
      ok("read_thumbs_webp_batch",
         {{"driveId", "drive-1"},
          {"captureId", "cap-1"},
          {"frames", json::parse(R"([{"key":")" + k + R"(","frame":0},[")" + k + R"(",-1],{"key":"x","frame":3}])")}});
  ASSERT_EQ(webp.size(), 3u);
  EXPECT_TRUE(webp[0].is_string());
  EXPECT_TRUE(webp[1].is_string());
  EXPECT_TRUE(webp[2].is_null());
  // One malformed reference fails the whole command, unlike a missing still, which only gives
  // null.
  EXPECT_NE(error("read_thumbs_webp_batch",
                  {{"driveId", "d"}, {"captureId", "c"}, {"frames", json::parse(R"([{"key":"x"}])")}})
                .find("missing field `frame`"),
            std::string::npos);

  // The WebP returned by the batch read is fed back as an import, so the output of one command is
  // shown to be valid input for the other.
  auto stored =
      ok("store_cloud_frames", {{"driveId", "drive-1"},
                                {"captureId", "cloud"},
                                {"capturedAt", nullptr},
                                {"scanId", "s"},
                                {"frames", json::array({{{"treePath", "Card/B.mov"},
                                                         {"key", "bbbbbbbbbbbbbbbb"},
                                                         {"webpBase64", webp[0]},
                                                         {"frame", 0},
                                                         {"meta", json::parse(R"({"zeta":1,"alpha":2})")}}})}});
  EXPECT_EQ(stored.dump(), R"({"written":1,"skipped":0,"failed":0})");
  // The metadata keeps its key order all the way into the stored index.
  EXPECT_NE(slurp(ts::capture_dir(r, "drive-1", "cloud") / "index.json").find(R"("meta":{"zeta":1,"alpha":2})"),
            std::string::npos);

  // The result is the number of captures removed: "old" and "cloud" go and cap-1 stays, which
  // matches the count of 1 below.
  EXPECT_EQ(ok("prune_drive_captures", {{"driveId", "drive-1"}, {"keepCaptureId", "cap-1"}}), 2);
  auto st = ok("thumb_store_status");
  // captureCount would come before root in sorted order, so this shows that the reply keeps the
  // order in which its fields were written.
  EXPECT_EQ(st.begin().key(), "root");
  EXPECT_EQ(st["captureCount"], 1);
  EXPECT_EQ(st["isDefault"], true);
}

TEST_F(Invoke, LibraryLocationCommands) {
  fs::path r = marked_root();
  // Puts one capture into the default library, so that the moves below have something to carry.
  ASSERT_TRUE(ts::write_capture_index(ts::capture_dir(r, "d", "c"), index_of("d", "c", {})).ok());
  // fc-invoke answers no dialog: only the volumes and the app's folders are the pages' there.
  fs::path dst = vols / "Drive" / "Stills";
  // Only the parent folder is made; the move has to create "Stills" itself.
  fs::create_directories(vols / "Drive");
  EXPECT_EQ(error("relocate_thumb_store", {{"newRoot", (home / "Stills").string()}}),
            "Refusing to write outside a mounted volume, the app's folders or a place you chose.");
  EXPECT_EQ(ok("relocate_thumb_store", {{"newRoot", dst.string()}}), nullptr);
  EXPECT_EQ(ok("thumb_store_status")["root"], dst.string());
  // The parent of the moved library passes the location check but isn't a library itself. "/etc"
  // below already fails the location check, hence the different message.
  EXPECT_EQ(error("relink_thumb_store", {{"path", (vols / "Drive").string()}}),
            "That folder isn't a Fennel Crag thumbnail library.");
  EXPECT_EQ(error("relink_thumb_store", {{"path", "/etc"}}),
            "Refusing to write outside a mounted volume, the app's folders or a place you chose.");
  // Delinking goes back to the default folder, and the capture's index is found there again.
  EXPECT_EQ(ok("delink_thumb_store"), nullptr);
  EXPECT_TRUE(fs::exists(default_root() / "d" / "c" / "index.json"));
  EXPECT_EQ(ok("relink_thumb_store", {{"path", default_root().string()}}), nullptr);
  // The path is the default one, but it was linked explicitly, so isDefault tells whether a
  // location was set and not whether the paths are equal.
  EXPECT_EQ(ok("thumb_store_status")["isDefault"], false);
  // With all arguments present, the command gets as far as looking for the still. Without
  // fraction, the call below stops at its arguments.
  EXPECT_EQ(error("read_master_preview", {{"driveId", "d"}, {"key", "k"}, {"fraction", 0.5}}),
            "no master still stored for this frame");
  EXPECT_NE(error("read_master_preview", {{"driveId", "d"}, {"key", "k"}}).find("missing required key fraction"),
            std::string::npos);
}
