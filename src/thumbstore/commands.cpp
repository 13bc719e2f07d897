// The app commands of the stills library store.
#include "commands/command.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::thumbstore {
namespace {

using app::Call;
using app::CommandResult;

// Connects the stills store to the app's command layer. A handler reads its named arguments from
// the Call, passes them with the host to a store function, and turns the Result or Status it gets
// back into a CommandResult. Failures travel on as the store's error text, values become JSON, and
// success without a value becomes null. The table at the end ties command names to handlers and
// marks them app::kMain or app::kBackground. The handlers keep no state between calls.
App host(const Call& c) { return c.host; }

// T must be convertible to JSON, since the value is handed straight to the json constructor.
// Results that hold optionals are unpacked by their own handlers instead.
template <class T>
CommandResult answer(const Result<T>& r) {
  if (!r) return err(r.error());
  return json(*r);
}

// A Status carries no value, so success is sent as null and only the error branch tells the caller
// that something failed.
CommandResult done(const Status& s) {
  if (!s) return err(s.error());
  return json(nullptr);
}

CommandResult read_thumb_cmd(const Call& c) {
  auto drive = c.arg<std::string>("driveId");
  auto cap = c.arg<std::string>("captureId");
  auto key = c.arg<std::string>("key");
  auto frame = c.arg<uint64_t>("frame");
  return answer(read_thumb(host(c), drive, cap, key, frame));
}

CommandResult read_thumb_slate_cmd(const Call& c) {
  auto drive = c.arg<std::string>("driveId");
  auto cap = c.arg<std::string>("captureId");
  auto key = c.arg<std::string>("key");
  return answer(read_thumb_slate(host(c), drive, cap, key));
}

CommandResult read_thumb_hires_cmd(const Call& c) {
  auto drive = c.arg<std::string>("driveId");
  auto cap = c.arg<std::string>("captureId");
  auto key = c.arg<std::string>("key");
  auto frame = c.arg<uint64_t>("frame");
  return answer(read_thumb_hires(host(c), drive, cap, key, frame));
}

CommandResult thumb_file_path_cmd(const Call& c) {
  auto drive = c.arg<std::string>("driveId");
  auto cap = c.arg<std::string>("captureId");
  auto key = c.arg<std::string>("key");
  // Signed here, unlike the frame of read_thumb, because thumb_file_path takes a negative number
  // as a request for the slate.
  auto frame = c.arg<int64_t>("frame");
  return answer(thumb_file_path(host(c), drive, cap, key, frame));
}

CommandResult partial_capture_cmd(const Call& c) {
  auto drive = c.arg<std::string>("driveId");
  auto r = partial_capture(host(c), drive);
  if (!r) return err(r.error());
  // Two layers are unpacked here: a failed Result is an error, while a good Result around an empty
  // optional means there is no partial capture and is answered with null.
  if (!r->has_value()) return json(nullptr);
  return json(**r);
}

CommandResult finish_partial_capture_cmd(const Call& c) {
  auto drive = c.arg<std::string>("driveId");
  auto cap = c.arg<std::string>("captureId");
  return done(finish_partial_capture(host(c), drive, cap));
}

CommandResult prune_drive_captures_cmd(const Call& c) {
  auto drive = c.arg<std::string>("driveId");
  auto keep = c.arg<std::string>("keepCaptureId");
  return answer(prune_drive_captures(host(c), drive, keep));
}

CommandResult list_drive_captures_cmd(const Call& c) {
  auto drive = c.arg<std::string>("driveId");
  auto r = list_drive_captures(host(c), drive);
  if (!r) return err(r.error());
  // Starting from an array makes an empty list come out as [] and not as null.
  json out = json::array();
  for (const auto& i : *r) out.push_back(json(i));
  return out;
}

CommandResult list_all_captures_meta_cmd(const Call& c) {
  // The scan hands back a plain list with no Result around it, so an exception thrown by it or
  // while building the JSON is caught here and becomes an ordinary command error.
  try {
    auto root = resolved_root(host(c));
    if (!root) return err(root.error());
    json out = json::array();
    for (const auto& d : scan_all_captures_meta(*root)) out.push_back(json(d));
    return out;
  } catch (const std::exception& e) {
    return err(std::string("metadata scan failed: ") + e.what());
  }
}

CommandResult thumb_store_status_cmd(const Call& c) {
  auto r = thumb_store_status(host(c));
  if (!r) return err(r.error());
  return json(*r);
}

CommandResult relocate_thumb_store_cmd(const Call& c) {
  auto root = c.arg<std::string>("newRoot");
  return done(relocate_thumb_store(host(c), root));
}

CommandResult relink_thumb_store_cmd(const Call& c) {
  auto path = c.arg<std::string>("path");
  return done(relink_thumb_store(host(c), path));
}

CommandResult delink_thumb_store_cmd(const Call& c) { return done(delink_thumb_store(host(c))); }

CommandResult read_thumbs_webp_batch_cmd(const Call& c) {
  auto drive = c.arg<std::string>("driveId");
  auto cap = c.arg<std::string>("captureId");
  auto frames = c.arg<std::vector<ThumbFrameRef>>("frames");
  auto r = read_thumbs_webp_batch(host(c), drive, cap, frames);
  if (!r) return err(r.error());
  json out = json::array();
  // An empty slot becomes null and isn't skipped, so positions in the answer match those in the
  // store's result: a still, nothing, a still gives [text, null, text].
  for (const auto& s : *r) out.push_back(s ? json(*s) : json(nullptr));
  return out;
}

CommandResult store_cloud_frames_cmd(const Call& c) {
  auto drive = c.arg<std::string>("driveId");
  auto cap = c.arg<std::string>("captureId");
  // The capture time and the scan id are optional and are passed on as optionals, so the store can
  // tell an absent value from an empty string.
  auto at = c.arg<std::optional<std::string>>("capturedAt");
  auto scan = c.arg<std::optional<std::string>>("scanId");
  auto frames = c.arg<std::vector<CloudFrameIn>>("frames");
  auto r = store_cloud_frames(host(c), drive, cap, at, scan, frames);
  if (!r) return err(r.error());
  return json(*r);
}

}  // namespace

// The strings are the names callers use, so renaming one breaks its callers even though this still
// compiles. read_thumb only reads a file and is marked kMain; read_thumb_hires may have to convert
// a HEIC still first and is marked kBackground.
FC_COMMANDS({
    {"read_thumb", read_thumb_cmd, app::kMain},
    {"read_thumb_slate", read_thumb_slate_cmd, app::kMain},
    {"read_thumb_hires", read_thumb_hires_cmd, app::kBackground},
    {"thumb_file_path", thumb_file_path_cmd, app::kBackground},
    {"partial_capture", partial_capture_cmd, app::kBackground},
    {"finish_partial_capture", finish_partial_capture_cmd, app::kBackground},
    {"prune_drive_captures", prune_drive_captures_cmd, app::kBackground},
    {"list_drive_captures", list_drive_captures_cmd, app::kBackground},
    {"list_all_captures_meta", list_all_captures_meta_cmd, app::kBackground},
    {"thumb_store_status", thumb_store_status_cmd, app::kBackground},
    {"relocate_thumb_store", relocate_thumb_store_cmd, app::kBackground},
    {"relink_thumb_store", relink_thumb_store_cmd, app::kMain},
    {"delink_thumb_store", delink_thumb_store_cmd, app::kBackground},
    {"read_thumbs_webp_batch", read_thumbs_webp_batch_cmd, app::kBackground},
    {"store_cloud_frames", store_cloud_frames_cmd, app::kBackground},
});

}  // namespace fc::thumbstore
