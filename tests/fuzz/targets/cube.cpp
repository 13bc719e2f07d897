// .cube LUT texts: parsing, then a few colours through the table in every colour mode.
#include "camera/lut.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lut = fc::lut::parse_cube(fc::fuzz::view(data, size));
  if (!lut) return 0;
  const fc::lut::ColorMode modes[] = {
      {},
      fc::lut::ColorMode::from_request("input-aware", std::string("slog3")),
      fc::lut::ColorMode::from_request("input-aware-rec709", std::string("logc4")),
  };
  const fc::lut::Rgb colours[] = {{0, 0, 0}, {1, 1, 1}, {0.5f, 0.25f, 0.75f}, {-3, 2, 1e30f}, {1e-30f, 0.999f, 0}};
  for (const auto& m : modes)
    for (const auto& c : colours) (void)lut->apply(c, m);
  return 0;
}
