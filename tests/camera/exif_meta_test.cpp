#include "camera/exif_meta.hpp"

#include <gtest/gtest.h>

#include "bridges/exif.hpp"
#include "camera/samples.hpp"

namespace fc::exif_meta {
namespace {

std::string summary(const char* path) {
  char* s = fc_imageio_exif(path);
  std::string out = s ? s : "(null)";
  fc_imageio_free(s);
  return out;
}
std::string photo(const char* path, const char* side = nullptr) {
  char* s = fc_imageio_photo(path, side);
  std::string out = s ? s : "(null)";
  fc_imageio_free(s);
  return out;
}

TEST(ExifSamples, Dump) {
  for (const char* f : {"Canon_40D.jpg", "Nikon_D70.jpg", "gps_DSCN0010.jpg", "orientation_portrait_6.jpg",
                        "xmp_BlueSquare.jpg", "invalid_image01088.jpg", "long_description.jpg"}) {
    std::string p = test::sample(std::string("exif-xmp-jpeg/") + f);
    auto m = read(p);
    std::printf("== %s\ncamera=%s lens=%s iso=%s ap=%s sh=%s fl=%s bias=%s date=%s gps=%s w=%u h=%u o=%u\n%s--\n%s", f,
                m.camera.value_or("-").c_str(), m.lens.value_or("-").c_str(), m.iso.value_or("-").c_str(),
                m.aperture.value_or("-").c_str(), m.shutter.value_or("-").c_str(), m.focalLength.value_or("-").c_str(),
                m.exposureBias.value_or("-").c_str(), m.dateTaken.value_or("-").c_str(), m.gps.value_or("-").c_str(),
                m.width.value_or(0), m.height.value_or(0), m.orientation.value_or(0), summary(p.c_str()).c_str(),
                photo(p.c_str()).c_str());
  }
}

}  // namespace
}  // namespace fc::exif_meta
