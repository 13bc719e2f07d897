#include "bridges/icc.hpp"

#include <lcms2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Both spaces share the primaries of ITU-R BT.709 and the D65 white point (IEC 61966-2-1 uses
// the same ones). Only the tone response differs:
//  sRGB:    Y = ((X + 0.055) / 1.055)^2.4 for X >= 0.04045, else X / 12.92
//  BT.709:  Y = ((X + 0.099) / 1.099)^(1/0.45) for X >= 0.081, else X / 4.5
// both written as the ICC parametric curve of type 4: Y = (aX + b)^g for X >= d, else cX.
cmsHPROFILE build(bool rec709) {
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries{{0.640, 0.330, 1.0}, {0.300, 0.600, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  const cmsFloat64Number bt709[5] = {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, rec709 ? bt709 : srgb);
  if (!curve) return nullptr;
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  if (!p) return nullptr;
  cmsSetProfileVersion(p, 4.3);
  cmsSetDeviceClass(p, cmsSigDisplayClass);
  const wchar_t* desc = rec709 ? L"ITU-R BT.709" : L"sRGB IEC61966-2.1";
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLU* cprt = cmsMLUalloc(nullptr, 1);
  if (mlu && cprt) {
    cmsMLUsetWide(mlu, "en", "US", desc);
    cmsMLUsetWide(cprt, "en", "US", L"No copyright, use freely");
    cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
    cmsWriteTag(p, cmsSigCopyrightTag, cprt);
  }
  if (mlu) cmsMLUfree(mlu);
  if (cprt) cmsMLUfree(cprt);
  cmsMD5computeID(p);
  return p;
}

}  // namespace

extern "C" uint64_t fc_icc_data(int32_t kind, uint8_t** out) {
  try {
    if (!out) return 0;
    cmsHPROFILE p = build(kind == FC_ICC_REC709);
    if (!p) return 0;
    cmsUInt32Number n = 0;
    uint64_t len = 0;
    if (cmsSaveProfileToMem(p, nullptr, &n) && n > 0) {
      auto* buf = static_cast<uint8_t*>(std::malloc(n));
      if (buf && cmsSaveProfileToMem(p, buf, &n) && n > 0) {
        *out = buf;
        len = n;
      } else {
        std::free(buf);
      }
    }
    cmsCloseProfile(p);
    return len;
  } catch (...) {
    std::fprintf(stderr,
                 "[fennelcrag] fc_icc_data: an exception of the colour library was caught at the boundary between "
                 "the bridge and the native side\n");
    return 0;
  }
}

extern "C" void fc_icc_free(void* buffer) { std::free(buffer); }
