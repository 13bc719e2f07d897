#include "bridges/vision.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "bridges/imageio.hpp"
#include "common/atomic_file.hpp"

namespace {

// Tesseract runs its own loops on an OpenMP thread team. The stills batch already gives each
// worker its own recogniser, so a team inside every worker only fights the other workers for the
// same cores. The limit is read once, when the OpenMP library loads with Tesseract on first use,
// so it is set here, before main and before any thread exists; a limit the user set is kept.
[[maybe_unused]] const bool kOneOpenMpThread = [] { return ::setenv("OMP_THREAD_LIMIT", "1", 0) == 0; }();

// The vision bridge file's exception reporter: one standard-error line per caught exception.
void fc_objc_report(const char* entry, const char* name, const char* reason) {
  std::fprintf(stderr, "[fennelcrag] %s: %s: %s\n", entry, name, reason);
}

char* dup_text(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

double clamp01(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

// Appends a box clamped to the unit square, formatted with 5 decimals, and the confidence.
void append_box(std::string& out, double x, double y, double w, double h, double conf) {
  double l = clamp01(x), t = clamp01(y), r = clamp01(x + w), b = clamp01(y + h);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.5f\t%.5f\t%.5f\t%.5f\t%.3f", l, t, r - l, b - t, std::clamp(conf, 0.0, 1.0));
  out += buf;
}

// One engine per thread, set up on first use: English, no dictionaries (no language
// correction), sparse text so the scattered writing of a board is found. Null when the
// English data is missing.
tesseract::TessBaseAPI* engine() {
  thread_local std::unique_ptr<tesseract::TessBaseAPI> api;
  thread_local bool tried = false;
  if (!tried) {
    tried = true;
    auto a = std::make_unique<tesseract::TessBaseAPI>();
    std::vector<std::string> names{"load_system_dawg", "load_freq_dawg"};
    std::vector<std::string> values{"0", "0"};
    if (a->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) == 0) {
      a->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
      a->SetVariable("debug_file", "/dev/null");
      api = std::move(a);
    }
  }
  return api.get();
}

cv::Mat read_gray(const char* path) {
  if (!path) return {};
  // Pictures are decoded by our own image codecs: OpenCV's readers would bring in GDAL and
  // every library it links, at every start of the agent.
  auto bytes = fc::read_file(path);
  if (!bytes) return {};
  auto img = fc::imageio::decode(*bytes);
  if (!img || img->empty()) return {};
  fc::imageio::Image rgb = fc::imageio::to_rgb(*img);
  cv::Mat wrapped(static_cast<int>(rgb.height), static_cast<int>(rgb.width), CV_8UC3, rgb.px.data());
  cv::Mat gray;
  cv::cvtColor(wrapped, gray, cv::COLOR_RGB2GRAY);
  return gray;
}

// The corner angle at b of the path a-b-c, in degrees.
double corner_angle(const cv::Point& a, const cv::Point& b, const cv::Point& c) {
  double ux = a.x - b.x, uy = a.y - b.y, vx = c.x - b.x, vy = c.y - b.y;
  double nu = std::hypot(ux, uy), nv = std::hypot(vx, vy);
  if (nu <= 0 || nv <= 0) return 0;
  double cosv = std::clamp((ux * vx + uy * vy) / (nu * nv), -1.0, 1.0);
  return std::acos(cosv) * 180.0 / M_PI;
}

}  // namespace

void fc_recognize_region(const cv::Mat& gray, std::string& out, double x, double y, double w, double h,
                         float min_height) {
  if (!(w > 0) || !(h > 0) || gray.empty()) return;
  const int W = gray.cols, H = gray.rows;
  int px = std::clamp(static_cast<int>(x * W), 0, W), py = std::clamp(static_cast<int>(y * H), 0, H);
  int pw = std::clamp(static_cast<int>(w * W), 0, W - px), ph = std::clamp(static_cast<int>(h * H), 0, H - py);
  if (pw <= 0 || ph <= 0) return;
  tesseract::TessBaseAPI* api = engine();
  if (!api) return;
  cv::Mat region = gray(cv::Rect(px, py, pw, ph)).clone();
  api->SetImage(region.data, region.cols, region.rows, 1, static_cast<int>(region.step));
  if (api->Recognize(nullptr) != 0) {
    api->Clear();
    return;
  }
  std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!raw) continue;
      std::string text(raw.get());
      for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
      size_t a = text.find_first_not_of(' '), b = text.find_last_not_of(' ');
      if (a == std::string::npos) continue;
      text = text.substr(a, b - a + 1);
      int l, t, r, bt;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &bt)) continue;
      if (min_height > 0 && static_cast<double>(bt - t) / ph < min_height) continue;
      double conf = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0;
      append_box(out, x + static_cast<double>(l) / W, y + static_cast<double>(t) / H, static_cast<double>(r - l) / W,
                 static_cast<double>(bt - t) / H, conf);
      out += '\t';
      out += text;
      out += '\n';
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api->Clear();
}

char* fc_vision_text(const char* path, int tiles, float min_height) {
  try {
    cv::Mat gray = read_gray(path);
    if (gray.empty()) return nullptr;
    const int L = std::max(gray.cols, gray.rows);
    if (L >= 1 && L <= 1399) {
      double f = std::min(2200.0 / L, 3.0);
      cv::Mat up;
      cv::resize(gray, up, cv::Size(static_cast<int>(gray.cols * f), static_cast<int>(gray.rows * f)), 0, 0,
                 cv::INTER_CUBIC);
      if (!up.empty()) gray = up;
    }
    std::string out;
    if (tiles <= 1) {
      fc_recognize_region(gray, out, 0, 0, 1, 1, min_height);
    } else {
      const double c = 1.0 / tiles;
      for (int i = 0; i < tiles; ++i)
        for (int j = 0; j < tiles; ++j) {
          double x = std::max(j * c - 0.15 * c, 0.0), y = std::max(i * c - 0.15 * c, 0.0);
          double w = x + 1.3 * c > 1 ? 1 - x : 1.3 * c;
          double h = y + 1.3 * c > 1 ? 1 - y : 1.3 * c;
          fc_recognize_region(gray, out, x, y, w, h, min_height);
        }
    }
    return dup_text(out);
  } catch (const std::exception& e) {
    fc_objc_report("fc_vision_text", "std::exception", e.what());
  } catch (...) {
    fc_objc_report("fc_vision_text", "unknown", "an exception of unknown kind");
  }
  return nullptr;
}

char* fc_vision_rects(const char* path) {
  try {
    cv::Mat gray = read_gray(path);
    if (gray.empty()) return nullptr;
    const double W = gray.cols, H = gray.rows, short_side = std::min(W, H);
    cv::Mat edges;
    cv::GaussianBlur(gray, edges, cv::Size(5, 5), 0);
    cv::Canny(edges, edges, 40, 120);
    cv::dilate(edges, edges, cv::Mat(), cv::Point(-1, -1), 1);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(edges, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    struct Found {
      cv::Rect box;
      double conf;
    };
    std::vector<Found> found;
    for (const auto& c : contours) {
      std::vector<cv::Point> quad;
      cv::approxPolyDP(c, quad, 0.02 * cv::arcLength(c, true), true);
      if (quad.size() != 4 || !cv::isContourConvex(quad)) continue;
      bool square_corners = true;
      for (int k = 0; k < 4; ++k) {
        double ang = corner_angle(quad[(k + 3) % 4], quad[k], quad[(k + 1) % 4]);
        if (std::abs(ang - 90) > 30) square_corners = false;
      }
      if (!square_corners) continue;
      cv::Rect box = cv::boundingRect(quad);
      double lo = std::min(box.width, box.height), hi = std::max(box.width, box.height);
      if (hi <= 0 || lo / hi < 0.35 || hi / short_side < 0.15) continue;
      double quad_area = cv::contourArea(quad);
      if (quad_area <= 0) continue;
      double conf = std::min(std::abs(cv::contourArea(c)) / quad_area, 1.0);
      if (conf < 0.3) continue;
      // The inner and outer edges of one outline give two near-equal contours: keep one.
      bool dup = false;
      for (auto& f : found) {
        double inter = (f.box & box).area(), uni = f.box.area() + box.area() - inter;
        if (uni > 0 && inter / uni > 0.9) {
          dup = true;
          f.conf = std::max(f.conf, conf);
        }
      }
      if (!dup) found.push_back({box, conf});
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.conf > b.conf; });
    if (found.size() > 8) found.resize(8);
    std::string out;
    for (const auto& f : found) {
      append_box(out, f.box.x / W, f.box.y / H, f.box.width / W, f.box.height / H, f.conf);
      out += '\n';
    }
    return dup_text(out);
  } catch (const std::exception& e) {
    fc_objc_report("fc_vision_rects", "std::exception", e.what());
  } catch (...) {
    fc_objc_report("fc_vision_rects", "unknown", "an exception of unknown kind");
  }
  return nullptr;
}

void fc_vision_free(char* text) { std::free(text); }
