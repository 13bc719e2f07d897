#include "thumbnail/vendor.hpp"

namespace fc::thumbnail {

bool is_vendor_decoder(const std::string& d) { return d == "r3d" || d == "braw" || d == "arriraw" || d == "canonraw"; }

bool is_arriraw(const std::string& /*path*/) { return false; }

std::optional<uint64_t> vendor_frame_count(const std::string& /*decoder*/, const std::string& /*path*/) {
  return std::nullopt;
}

Result<Decoded> vendor_decode_frame(const std::string& decoder, const std::string& /*path*/, bool /*log*/,
                                    bool /*sixteen_bit*/, uint64_t /*frame*/, bool /*full*/) {
  return err(decoder + " decoder is not part of this build");
}

std::optional<std::string> vendor_metadata_dump(const std::string& /*decoder*/, const std::string& /*path*/) {
  return std::nullopt;
}

}  // namespace fc::thumbnail

#include "thumbnail/file_kinds.hpp"

namespace fc::thumbnail {
bool uses_vendor_decoder(const std::string& path, const std::string& decoder) {
  return is_vendor_decoder(decoder) || (extension_of(path) == "mxf" && is_arriraw(path));
}
}  // namespace fc::thumbnail
