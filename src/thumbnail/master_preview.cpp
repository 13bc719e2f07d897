// The preview of a master still, made again from the still when it is missing.
#include "bridges/imageio.hpp"
#include "commands/command.hpp"
#include "common/atomic_file.hpp"
#include "thumbnail/single_frame.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::thumbnail {
namespace fs = std::filesystem;

// Answers the preview as Base64 text of a JPEG. A preview already on disk is sent as it is;
// otherwise one is made from the stored still, written beside it and read back, so the next call
// for the same key and fraction takes the short way.
Result<std::string> read_master_preview(thumbstore::App app, std::string_view drive_id, std::string_view key,
                                        double fraction) {
  auto root = thumbstore::resolved_root(app);
  if (!root) return err(root.error());
  fs::path dir = thumbstore::masters_dir(*root, drive_id);
  std::string stem = thumbstore::master_stem(thumbstore::safe_seg(key), fraction);
  fs::path preview = dir / (stem + ".jpg");
  // With an error code passed in, a file that cannot be examined counts as absent instead of
  // throwing.
  std::error_code ec;
  if (fs::is_regular_file(preview, ec)) {
    auto bytes = read_file(preview);
    if (!bytes) return err(bytes.error());
    return thumbstore::detail::b64_encode(*bytes);
  }
  // The TIFF is tried before the full-size JPEG, and fmt follows whichever was found.
  fs::path tif = dir / (stem + ".tif"), full = dir / (stem + "_full.jpg");
  fs::path still;
  imageio::Format fmt;
  if (fs::is_regular_file(tif, ec)) {
    still = tif;
    fmt = imageio::Format::Tiff;
  } else if (fs::is_regular_file(full, ec)) {
    still = full;
    fmt = imageio::Format::Jpeg;
  } else {
    return err("no master still stored for this frame");
  }
  auto bytes = read_file(still);
  if (!bytes) return err("could not read the master still: " + bytes.error());
  auto img = imageio::decode(*bytes, fmt);
  if (!img) return err("could not read the master still: " + img.error());
  imageio::Image rgb = imageio::to_rgb(*img);
  // sixteen_bit keeps its default of false, which matches filling rgb8 and leaving rgb16 empty.
  Picture pic;
  pic.width = rgb.width;
  pic.height = rgb.height;
  pic.rgb8 = std::move(rgb.px);
  FC_TRY(write_master_preview(pic, preview));
  // The file is read back so that this first answer carries the same bytes as later ones.
  auto again = read_file(preview);
  if (!again) return err(again.error());
  return thumbstore::detail::b64_encode(*again);
}

namespace {

app::CommandResult read_master_preview_cmd(const app::Call& c) {
  auto drive = c.arg<std::string>("driveId");
  auto key = c.arg<std::string>("key");
  auto fraction = c.arg<double>("fraction");
  auto r = read_master_preview(c.host, drive, key, fraction);
  if (!r) return err(r.error());
  return json(*r);
}

}  // namespace

FC_COMMANDS({{"read_master_preview", read_master_preview_cmd, app::kBackground}});

}  // namespace fc::thumbnail
