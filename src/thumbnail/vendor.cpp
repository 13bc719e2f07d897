/*
 * Picks one of four camera bridges by decoder name and turns its answer into a Decoded frame.
 * ARRIRAW takes its own path, since its samples go straight into rgb16; the other three hand over
 * a variant of 8-bit or 16-bit samples, which from_kit unpacks. A name outside the four gives no
 * count, and an error when a frame is asked for.
 */
#include "thumbnail/vendor.hpp"

#include <type_traits>
#include <variant>

#include "camera/arri.hpp"
#include "camera/braw.hpp"
#include "camera/canon.hpp"
#include "camera/r3d.hpp"
#include "thumbnail/file_kinds.hpp"

namespace fc::thumbnail {

namespace {

Decoded from_kit(vendor_libs::Decoded&& d) {
  Decoded out;
  out.width = d.width;
  out.height = d.height;
  std::visit(
      [&](auto&& samples) {
        using T = std::decay_t<decltype(samples)>;
        // The type the variant holds decides the depth, not the depth the caller asked for. Only
        // the matching vector is filled and the other stays empty.
        if constexpr (std::is_same_v<T, std::vector<uint16_t>>) {
          out.sixteen_bit = true;
          out.rgb16 = std::move(samples);
        } else {
          out.rgb8 = std::move(samples);
        }
      },
      std::move(d.samples));
  return out;
}

}  // namespace

bool is_vendor_decoder(const std::string& d) { return d == "r3d" || d == "braw" || d == "arriraw" || d == "canonraw"; }

bool is_arriraw(const std::string& path) { return arri::is_arriraw(path); }

std::optional<uint64_t> vendor_frame_count(const std::string& decoder, const std::string& path) {
  std::optional<uint64_t> n;
  if (decoder == "r3d") n = r3d::frame_count(path);
  else if (decoder == "braw") n = braw::frame_count(path);
  else if (decoder == "arriraw") n = arri::frame_count(path);
  else if (decoder == "canonraw") n = canon::frame_count(path);
  // A count of 0 is folded into "no count", so a returned value is at least 1.
  if (n && *n == 0) return std::nullopt;
  return n;
}

Result<Decoded> vendor_decode_frame(const std::string& decoder, const std::string& path, bool log, bool sixteen_bit,
                                    uint64_t frame, bool full) {
  if (decoder == "arriraw") {
    auto f = arri::decode_frame(path, frame, log);
    if (!f) return err(f.error());
    Decoded out;
    out.width = f->width;
    out.height = f->height;
    out.sixteen_bit = true;
    out.rgb16 = std::move(f->samples);
    return out;
  }
  // Starts out as the error, so a name that matches none of the three below leaves with it.
  Result<vendor_libs::Decoded> d = err(decoder + " decoder is not part of this build");
  if (decoder == "r3d") d = r3d::decode_frame(path, log, sixteen_bit, frame, full);
  else if (decoder == "braw") d = braw::decode_frame(path, log, sixteen_bit, frame, full);
  else if (decoder == "canonraw") d = canon::decode_frame(path, log, sixteen_bit, frame, full);
  if (!d) return err(d.error());
  return from_kit(std::move(*d));
}

bool uses_vendor_decoder(const std::string& path, const std::string& decoder) {
  // The name is tested first, so the file itself is examined only for ".mxf" clips without a
  // vendor decoder name.
  return is_vendor_decoder(decoder) || (extension_of(path) == "mxf" && is_arriraw(path));
}

}  // namespace fc::thumbnail
