/*
 * Draws a map picture of a rectangle in Mercator map points and returns it as PNG bytes in a
 * malloc'd buffer. The entry point checks the rectangle, derives its longitudes and latitudes, and
 * starts a detached worker that draws from copies. The worker paints ground, optional tiles,
 * graticule, rivers, borders, coast, scale bar and attribution in that order, then hands the PNG
 * over through a mutex-guarded Shared that the caller waits on with a time limit. Line data comes
 * from netCDF files that are loaded on first use and cached for the whole process.
 */
#include "bridges/map.hpp"

#include <cairo.h>
#include <hdf5.h>
#include <netcdf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The map bridge file's exception reporter: one standard-error line per caught exception.
void fc_objc_report(const char* entry, const char* name, const char* reason) {
  std::fprintf(stderr, "[fennelcrag] %s: %s: %s\n", entry, name, reason);
}

constexpr double kWorld = 268435456.0;  // 2^28 map points on each side
constexpr double kPi = 3.14159265358979323846;
// The projection runs to infinity at the poles; this is about the latitude where the square world
// ends.
constexpr double kMaxLat = 85.05;
constexpr double kEquator = 40075016.686;  // metres
constexpr const char* kShoreFolder = "/usr/share/gmt-gshhg";

// ---- the GSHHG binned files ----
//
// Each file divides the world into square bins (bin_deg degrees), numbered row by row from
// the north-west corner. A bin lists its segments; a segment lists its points as offsets from
// the bin's south-west corner in 1/65535 of the bin size. A shoreline file packs each
// segment's point count above bit 9 of one word; the line files (borders, rivers) keep the
// counts in an array of their own.
struct ShoreLayer {
  // Stays false when the file is absent or malformed; draw_layer then draws nothing for the layer
  // and the rest of the map still appears.
  bool ok = false;
  int bins_x = 0, bins_y = 0;
  double bin_deg = 0;
  std::vector<int> first_seg;
  std::vector<short> seg_count;
  std::vector<int> seg_points, first_point;
  std::vector<short> dx, dy;
};

bool read_int_scalar(int nc, const char* name, int& out) {
  int var = 0;
  return nc_inq_varid(nc, name, &var) == NC_NOERR && nc_get_var_int(nc, var, &out) == NC_NOERR;
}

template <class T>
bool read_array(int nc, const char* name, size_t n, std::vector<T>& out) {
  int var = 0;
  if (nc_inq_varid(nc, name, &var) != NC_NOERR) return false;
  out.resize(n);
  // An empty vector may have a null data pointer, so a count of zero succeeds without a read.
  if (n == 0) return true;
  if constexpr (std::is_same_v<T, int>) return nc_get_var_int(nc, var, out.data()) == NC_NOERR;
  else return nc_get_var_short(nc, var, out.data()) == NC_NOERR;
}

ShoreLayer load_layer(const std::string& path) {
  ShoreLayer L;
  // The files are netCDF-4; the HDF5 library below would print a diagnostic stack for every
  // optional attribute netCDF looks for and does not find.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  int nc = 0;
  if (nc_open(path.c_str(), NC_NOWRITE, &nc) != NC_NOERR) return L;
  int minutes = 0, nx = 0, ny = 0, nbins = 0, nsegs = 0, npts = 0;
  // nbins must equal nx * ny because draw_layer walks that many bins and works out row and column
  // from the index alone.
  bool ok =
      read_int_scalar(nc, "Bin_size_in_minutes", minutes) && read_int_scalar(nc, "N_bins_in_360_longitude_range", nx) &&
      read_int_scalar(nc, "N_bins_in_180_degree_latitude_range", ny) && read_int_scalar(nc, "N_bins_in_file", nbins) &&
      read_int_scalar(nc, "N_segments_in_file", nsegs) && read_int_scalar(nc, "N_points_in_file", npts) &&
      minutes > 0 && nx > 0 && ny > 0 && nbins == nx * ny && nsegs >= 0 && npts >= 0;
  ok = ok && read_array(nc, "Id_of_first_segment_in_a_bin", nbins, L.first_seg) &&
       read_array(nc, "N_segments_in_a_bin", nbins, L.seg_count) &&
       read_array(nc, "Id_of_first_point_in_a_segment", nsegs, L.first_point) &&
       read_array(nc, "Relative_longitude_from_SW_corner_of_bin", npts, L.dx) &&
       read_array(nc, "Relative_latitude_from_SW_corner_of_bin", npts, L.dy);
  if (ok) {
    std::vector<int> packed;
    std::vector<short> counts;
    if (read_array(nc, "Embedded_npts_levels_exit_entry_for_a_segment", nsegs, packed)) {
      // The shift drops the low 9 bits: a word of 5130 is 10 * 512 + 10, so the segment has 10
      // points. Going through unsigned keeps a set top bit from giving a negative count.
      for (int v : packed) L.seg_points.push_back(static_cast<int>(static_cast<unsigned>(v) >> 9));
    } else if (read_array(nc, "N_points_for_a_segment", nsegs, counts)) {
      // Counts above 32767 arrive as negative shorts; the cast restores them, so -25536 becomes
      // 40000.
      for (short v : counts) L.seg_points.push_back(static_cast<uint16_t>(v));
    } else {
      ok = false;
    }
  }
  nc_close(nc);
  // Drops arrays that were filled before the failure, so a caller sees either a complete layer or
  // an empty one.
  if (!ok) return ShoreLayer{};
  L.bins_x = nx;
  L.bins_y = ny;
  L.bin_deg = minutes / 60.0;
  L.ok = true;
  return L;
}

// The library is not safe for use from several threads: every file is read once, under one
// lock, and kept for the life of the process.
const ShoreLayer& shore_layer(const std::string& kind, char resolution) {
  static std::mutex lock;
  static std::vector<std::pair<std::string, std::unique_ptr<ShoreLayer>>> loaded;
  std::string name = "binned_" + kind + "_" + resolution + ".nc";
  // The lock is held during the load too, so a second worker that needs a file waits here until
  // the first has finished reading.
  std::lock_guard<std::mutex> g(lock);
  for (auto& [n, layer] : loaded)
    if (n == name) return *layer;
  // A failed load is cached as well and is not tried again. Each layer sits behind its own
  // pointer, so references handed out earlier stay valid when the vector grows.
  loaded.emplace_back(name, std::make_unique<ShoreLayer>(load_layer(std::string(kShoreFolder) + "/" + name)));
  return *loaded.back().second;
}

// ---- projection ----

struct Frame {
  // The rectangle in map points, with y growing southwards from the north edge of the world; width
  // and height below are the picture's pixels.
  double x, y, w, h;
  int width, height;
  double lon0, lon1, lat_top, lat_bottom;  // degrees; longitudes may run past ±180
};

// Inverse Mercator: 0 gives about 85.05 degrees north, half of kWorld gives the equator, and
// kWorld gives about 85.05 south.
double lat_of(double map_y) { return std::atan(std::sinh(kPi * (1.0 - 2.0 * map_y / kWorld))) * 180.0 / kPi; }

double map_y_of(double lat) {
  // Without the clamp a pole would make s equal to 1 or -1, and the logarithm below would be
  // infinite.
  double s = std::sin(std::clamp(lat, -kMaxLat, kMaxLat) * kPi / 180.0);
  return (0.5 - std::log((1 + s) / (1 - s)) / (4 * kPi)) * kWorld;
}

// The longitude is not wrapped: 190 lands to the right of 180, which lets a frame cross the date
// line without a jump.
double px_of(const Frame& f, double lon) { return ((lon + 180.0) / 360.0 * kWorld - f.x) / f.w * f.width; }
double py_of(const Frame& f, double lat) { return (map_y_of(lat) - f.y) / f.h * f.height; }

// Draws polylines clipped to the image (with a small margin), so far-away points of a closely
// zoomed frame never reach cairo's fixed-point coordinates.
class ClippedPath {
 public:
  ClippedPath(cairo_t* cr, double width, double height) : cr_(cr), x1_(width + 4), y1_(height + 4) {}

  // Forgets the last point, so the next polyline is not joined to the end of this one.
  void begin() { has_prev_ = open_ = false; }
  void point(double x, double y) {
    if (has_prev_) segment(px_, py_, x, y);
    px_ = x;
    py_ = y;
    has_prev_ = true;
  }

 private:
  // Clips by narrowing the range t0..t1 of the line from a to b against each of the four edges.
  // With a width of 100 the right edge is 104: a line from x = 50 to x = 200 gets t1 = 54 / 150 =
  // 0.36 and ends at x = 104.
  void segment(double ax, double ay, double bx, double by) {
    double t0 = 0, t1 = 1, dx = bx - ax, dy = by - ay;
    auto edge = [&](double p, double q) {
      // The line runs parallel to this edge, so it is either wholly inside or wholly outside it.
      if (p == 0) return q >= 0;
      double r = q / p;
      if (p < 0) {
        if (r > t1) return false;
        t0 = std::max(t0, r);
      } else {
        if (r < t0) return false;
        t1 = std::min(t1, r);
      }
      return true;
    };
    if (!edge(-dx, ax - x0_) || !edge(dx, x1_ - ax) || !edge(-dy, ay - y0_) || !edge(dy, y1_ - ay)) {
      open_ = false;
      return;
    }
    double sx = ax + t0 * dx, sy = ay + t0 * dy, ex = ax + t1 * dx, ey = ay + t1 * dy;
    // A new subpath starts only after a break or where the line enters the image; otherwise the
    // line continues, which keeps cairo's joins between segments.
    if (!open_ || t0 > 0) cairo_move_to(cr_, sx, sy);
    cairo_line_to(cr_, ex, ey);
    // When the end was cut off, the pen is not at b, so the next visible piece has to start with a
    // move.
    open_ = t1 >= 1;
  }

  cairo_t* cr_;
  double x0_ = -4, y0_ = -4, x1_, y1_;
  double px_ = 0, py_ = 0;
  bool has_prev_ = false, open_ = false;
};

// Strokes every segment of the layer inside the frame; false when told to stop.
bool draw_layer(cairo_t* cr, const Frame& f, const ShoreLayer& L, const std::atomic<bool>& stop) {
  // An unavailable layer counts as success, since false would make render give up the whole
  // picture.
  if (!L.ok) return true;
  ClippedPath path(cr, f.width, f.height);
  double south = std::min(f.lat_top, f.lat_bottom), north = std::max(f.lat_top, f.lat_bottom);
  for (int b = 0; b < L.bins_x * L.bins_y; ++b) {
    if (stop.load()) return false;
    // With 10-degree bins there are 36 in a row, so bin 37 is column 1 of row 1 and its south-west
    // corner lies at longitude 10, latitude 70.
    double lon_sw = (b % L.bins_x) * L.bin_deg;
    int row = b / L.bins_x;  // bins are numbered row by row from the north
    double lat_sw = 90.0 - (row + 1) * L.bin_deg;
    if (lat_sw > north || lat_sw + L.bin_deg < south) continue;
    int first = L.first_seg[b], count = L.seg_count[b];
    // The indices come from the file, so they are checked before use. The check against seg_points
    // also covers first_point, which load_layer fills to the same length.
    if (first < 0 || count <= 0 || static_cast<size_t>(first) + count > L.seg_points.size()) continue;
    // The frame's longitudes may run past ±180: draw the bin at every copy of it that overlaps.
    for (double shift = std::floor((f.lon0 - lon_sw - L.bin_deg) / 360.0) * 360.0; lon_sw + shift <= f.lon1;
         shift += 360.0) {
      // The starting shift can be one copy too far west. For a frame from 170 to 190 and a
      // 10-degree bin at 180 it is -360, which puts the bin at -180 and is skipped; the next
      // shift, 0, is drawn.
      if (lon_sw + shift + L.bin_deg < f.lon0) continue;
      for (int s = first; s < first + count; ++s) {
        int n = L.seg_points[s];
        int p0 = L.first_point[s];
        // A single point makes no line, and a range that runs past the point arrays is skipped.
        if (p0 < 0 || n < 2 || static_cast<size_t>(p0) + n > L.dx.size()) continue;
        path.begin();
        for (int i = p0; i < p0 + n; ++i) {
          // Offsets use the full 16 bits but are stored as signed shorts: a stored -1 is 65535,
          // the far edge of the bin.
          double lon = lon_sw + shift + static_cast<uint16_t>(L.dx[i]) * L.bin_deg / 65535.0;
          double lat = lat_sw + static_cast<uint16_t>(L.dy[i]) * L.bin_deg / 65535.0;
          path.point(px_of(f, lon), py_of(f, lat));
        }
      }
      // Ends the copies once the shift passes 10000 degrees, which bounds the eastward run for a
      // very wide frame.
      if (shift > 1e4) break;
    }
  }
  // All the bins collect in one path and are stroked together, with the colour, width and dash
  // that render set beforehand. A stop before this point leaves the path unstroked, and render
  // discards the picture.
  cairo_stroke(cr);
  return true;
}

// ---- graticule and scale bar ----

struct Colours {
  double ground[3], grid[3], label[3], coast[3], border[3], river[3], bar[3];
};

const Colours kLight = {{0.925, 0.914, 0.886}, {0.78, 0.77, 0.75}, {0.38, 0.37, 0.35}, {0.16, 0.38, 0.60},
                        {0.58, 0.47, 0.60},    {0.55, 0.71, 0.86}, {0.20, 0.20, 0.20}};
const Colours kDark = {{0.125, 0.137, 0.153}, {0.27, 0.29, 0.31}, {0.66, 0.67, 0.69}, {0.45, 0.68, 0.90},
                       {0.60, 0.52, 0.64},    {0.27, 0.42, 0.58}, {0.86, 0.86, 0.86}};

void set(cairo_t* cr, const double c[3]) { cairo_set_source_rgb(cr, c[0], c[1], c[2]); }

// The smallest step from the 1-2-5 series (and 15, 30, 45 degrees) giving at most five lines.
double grid_step(double span) {
  static const double big[] = {10, 15, 30, 45, 90};
  // A span of 12 degrees rejects 1 (12 lines) and 2 (6 lines) and takes 5 (2.4).
  for (double d = 1e-5; d < 10; d *= 10)
    for (double m : {1.0, 2.0, 5.0})
      if (span / (d * m) <= 5) return d * m;
  for (double s : big)
    if (span / s <= 5) return s;
  return 90;
}

std::string degree_text(double v, double step, bool lat) {
  // Brings longitudes past the date line back into range: 190 becomes -170 and is labelled 170 W.
  if (!lat) v = std::remainder(v, 360.0);
  // Just enough decimals for the step: 0.5 gives one, 0.01 gives two, 5 gives none. The small
  // addend keeps a logarithm that falls slightly below a whole number from adding a digit.
  int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  double mag = std::fabs(v);
  // Repeated adding of the step can miss zero by a rounding error; such a value is shown as plain
  // 0 without a letter.
  if (mag < step / 1000) mag = 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f\u00b0%s", decimals, mag,
                mag == 0 ? "" : (lat ? (v > 0 ? "N" : "S") : (v > 0 ? "E" : "W")));
  return buf;
}

void draw_graticule(cairo_t* cr, const Frame& f, const Colours& c) {
  double south = std::min(f.lat_top, f.lat_bottom), north = std::max(f.lat_top, f.lat_bottom);
  // One step serves both directions, chosen from the larger span, so neither gets crowded.
  double step = grid_step(std::max(f.lon1 - f.lon0, north - south));
  cairo_set_line_width(cr, 1);
  set(cr, c.grid);
  std::vector<double> lons, lats;
  // Starts at the first multiple of the step inside the frame: from -3 with a step of 5 that is 0.
  // The limit of 64 also ends the loop if the step is too small to change v.
  for (double v = std::ceil(f.lon0 / step) * step; v <= f.lon1 && lons.size() < 64; v += step) lons.push_back(v);
  for (double v = std::ceil(south / step) * step; v <= north && lats.size() < 64; v += step) lats.push_back(v);
  for (double lon : lons) {
    // A one-pixel line centred on half a pixel fills exactly one column; on a whole number it
    // would blur over two.
    double px = std::round(px_of(f, lon)) + 0.5;
    cairo_move_to(cr, px, 0);
    cairo_line_to(cr, px, f.height);
  }
  for (double lat : lats) {
    double py = std::round(py_of(f, lat)) + 0.5;
    cairo_move_to(cr, 0, py);
    cairo_line_to(cr, f.width, py);
  }
  cairo_stroke(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 10);
  set(cr, c.label);
  for (double lon : lons) {
    cairo_move_to(cr, px_of(f, lon) + 3, 11);
    cairo_show_text(cr, degree_text(lon, step, false).c_str());
  }
  for (double lat : lats) {
    cairo_move_to(cr, 3, py_of(f, lat) - 3);
    cairo_show_text(cr, degree_text(lat, step, true).c_str());
  }
}

void draw_scale_bar(cairo_t* cr, const Frame& f, const Colours& c) {
  double lat = lat_of(f.y + f.h / 2);
  // Map points per pixel times metres per map point at the equator, reduced by the cosine of the
  // middle latitude because Mercator stretches distances away from the equator.
  double metres_per_px = f.w / f.width * kEquator / kWorld * std::cos(std::clamp(lat, -kMaxLat, kMaxLat) * kPi / 180);
  double longest = metres_per_px * f.width / 4;
  // Written as a negation so that NaN also leaves the bar out.
  if (!(longest >= 1)) return;
  double len = 1;
  // Takes the largest 1-2-5 length that fits in a quarter of the width: with 1200 metres
  // available, 1000 fits and 2000 does not, so the bar reads 1 km.
  for (double d = 1; d * 1 <= longest; d *= 10)
    for (double m : {1.0, 2.0, 5.0})
      if (d * m <= longest) len = d * m;
  double px = len / metres_per_px;
  double x0 = 10, y0 = f.height - 10;
  set(cr, c.bar);
  cairo_set_line_width(cr, 2);
  cairo_move_to(cr, x0, y0 - 5);
  cairo_line_to(cr, x0, y0);
  cairo_line_to(cr, x0 + px, y0);
  cairo_line_to(cr, x0 + px, y0 - 5);
  cairo_stroke(cr);
  char buf[32];
  if (len >= 1000) std::snprintf(buf, sizeof buf, "%.0f km", len / 1000);
  else std::snprintf(buf, sizeof buf, "%.0f m", len);
  cairo_set_font_size(cr, 10);
  cairo_move_to(cr, x0 + 3, y0 - 4);
  cairo_show_text(cr, buf);
}

// The attribution line in the bottom-right corner, on a band of the ground colour.
void draw_attribution(cairo_t* cr, const Frame& f, const Colours& c, const std::string& text) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 9);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  // A text wider than the picture gets a band of full width, and the clip below cuts off its right
  // end.
  double band_w = std::min<double>(ext.x_advance + 8, f.width), band_h = 13;
  double left = f.width - band_w, top = f.height - band_h;
  cairo_save(cr);
  cairo_rectangle(cr, left, top, band_w, band_h);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, c.ground[0], c.ground[1], c.ground[2], 0.8);
  cairo_paint(cr);
  set(cr, c.bar);
  cairo_move_to(cr, left + 4, f.height - 3.5);
  cairo_show_text(cr, text.c_str());
  cairo_restore(cr);
}

// What goes under the lines and in the corner.
struct Underlay {
  // Holds width * height * 4 bytes in cairo's ARGB32 layout, with rows packed without padding;
  // render passes a stride of width * 4.
  std::vector<unsigned char> argb;  // empty: none
  std::string attribution;
};

// cairo calls this repeatedly with pieces of the PNG, so the data is appended.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The whole drawing; "" when it failed or was told to stop.
std::string render(const Frame& f, bool dark, const Underlay& under, const std::atomic<bool>& stop) {
  const Colours& c = dark ? kDark : kLight;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, f.width, f.height);
  // cairo reports failure through an error surface and not a null pointer, and that surface still
  // has to be destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return {};
  }
  cairo_t* cr = cairo_create(surface);
  set(cr, c.ground);
  cairo_paint(cr);
  if (!under.argb.empty()) {
    // The surface borrows these pixels without copying them, so the Underlay must outlive its use.
    // It serves only as a source, which is why casting away const does no harm.
    cairo_surface_t* tiles = cairo_image_surface_create_for_data(const_cast<unsigned char*>(under.argb.data()),
                                                                 CAIRO_FORMAT_ARGB32, f.width, f.height, f.width * 4);
    cairo_set_source_surface(cr, tiles, 0, 0);
    // The tiles as served; dimmed towards the ground in the dark appearance.
    cairo_paint_with_alpha(cr, dark ? 0.7 : 1.0);
    // Replacing the source drops the context's reference to the tiles, so the destroy that follows
    // releases the surface.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_surface_destroy(tiles);
  }
  draw_graticule(cr, f, c);

  double span = f.lon1 - f.lon0;
  // The letter picks the file resolution by the frame's width in degrees: 60 gives c, 10 gives l,
  // 2 gives i.
  char res = span >= 40 ? 'c' : span >= 4 ? 'l' : 'i';
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  bool ok = true;
  set(cr, c.river);
  cairo_set_line_width(cr, 1);
  // Once a layer reports a stop, ok short-circuits the later ones, so their files are not even
  // loaded.
  ok = ok && draw_layer(cr, f, shore_layer("river", res), stop);
  set(cr, c.border);
  const double dash[] = {4, 2};
  cairo_set_dash(cr, dash, 2, 0);
  ok = ok && draw_layer(cr, f, shore_layer("border", res), stop);
  // Back to solid lines for the coast and the scale bar.
  cairo_set_dash(cr, nullptr, 0, 0);
  set(cr, c.coast);
  cairo_set_line_width(cr, 1.5);
  ok = ok && draw_layer(cr, f, shore_layer("GSHHS", res), stop);
  draw_scale_bar(cr, f, c);
  if (!under.attribution.empty()) draw_attribution(cr, f, c, under.attribution);

  std::string png;
  // A cairo context keeps its first error, so this one check covers the drawing calls above.
  if (ok && !stop.load() && cairo_status(cr) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(surface);
    // A failed write can leave part of a PNG behind; clearing it keeps the empty string as the one
    // sign of failure.
    if (cairo_surface_write_to_png_stream(surface, append_png, &png) != CAIRO_STATUS_SUCCESS) png.clear();
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return png;
}

// What the worker hands to the waiting caller.
struct Shared {
  // Guards done and png. stop is atomic because the drawing loop reads it without this lock.
  std::mutex lock;
  std::condition_variable done_cv;
  bool done = false;
  std::atomic<bool> stop{false};
  std::string png;
};

// Takes shared ownership of its state and underlay, since the caller may have returned before it
// ends. Exceptions are caught here because one leaving the thread would end the process.
void run_worker(std::shared_ptr<Shared> shared, Frame f, bool dark, std::shared_ptr<const Underlay> under) {
  std::string png;
  try {
#ifdef FC_TEST_HOOKS
    // Test builds: FC_MAP_RENDER_DELAY_MS holds the worker back, to let a caller's time-out pass.
    if (const char* d = std::getenv("FC_MAP_RENDER_DELAY_MS"); d && *d)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(d)));
#endif
    png = render(f, dark, *under, shared->stop);
  } catch (const std::exception& e) {
    fc_objc_report("fc_map_snapshot completion", "std::exception", e.what());
  } catch (...) {
    fc_objc_report("fc_map_snapshot completion", "unknown", "an exception of unknown kind");
  }
  // Reached after an exception too, with an empty png, so the caller wakes at once and does not
  // sit out its time limit.
  std::lock_guard<std::mutex> g(shared->lock);
  shared->png = std::move(png);
  shared->done = true;
  shared->done_cv.notify_all();
}

}  // namespace

extern "C" unsigned char* fc_map_snapshot(int32_t width, int32_t height, int32_t dark, uint64_t* out_len, double x,
                                          double y, double w, double h, double timeout_seconds) {
  return fc_map_snapshot_under(width, height, dark, out_len, x, y, w, h, timeout_seconds, nullptr, nullptr);
}

// Answers a PNG that the caller releases with fc_map_free, or NULL for bad arguments, a time-out
// or a failed drawing; *out_len is then 0. When given, under must hold width * height * 4 bytes.
extern "C" unsigned char* fc_map_snapshot_under(int32_t width, int32_t height, int32_t dark, uint64_t* out_len,
                                                double x, double y, double w, double h, double timeout_seconds,
                                                const unsigned char* under, const char* attribution) {
  if (out_len) *out_len = 0;
  try {
    // The negated comparisons also reject NaN.
    if (!(w > 0) || !(h > 0) || width <= 0 || height <= 0 || !std::isfinite(x) || !std::isfinite(y) ||
        !std::isfinite(w) || !std::isfinite(h))
      return nullptr;
    Frame f{x, y, w, h, width, height, 0, 0, 0, 0};
    // Half of kWorld maps to longitude 0. A rectangle reaching past the world's edge gives values
    // beyond 180, which the drawing code expects.
    f.lon0 = x / kWorld * 360.0 - 180.0;
    f.lon1 = (x + w) / kWorld * 360.0 - 180.0;
    f.lat_top = lat_of(y);
    f.lat_bottom = lat_of(y + h);

    // The worker may outlive this call (a time-out), so it draws from copies.
    auto layer = std::make_shared<Underlay>();
    // Widening to size_t first keeps the product from overflowing 32 bits.
    if (under) layer->argb.assign(under, under + static_cast<size_t>(width) * height * 4);
    if (attribution) layer->attribution = attribution;
    auto shared = std::make_shared<Shared>();
    std::thread(run_worker, shared, f, dark != 0, std::shared_ptr<const Underlay>(layer)).detach();
    std::unique_lock<std::mutex> g(shared->lock);
    // A limit that is not finite counts as zero, and the cap of one day keeps the deadline
    // arithmetic from overflowing.
    auto limit =
        std::chrono::duration<double>(std::isfinite(timeout_seconds) ? std::clamp(timeout_seconds, 0.0, 86400.0) : 0.0);
    if (!shared->done_cv.wait_for(g, limit, [&] { return shared->done; })) {
      shared->stop = true;  // the worker stops at its next layer; its result is dropped
      return nullptr;
    }
    if (shared->png.empty()) return nullptr;
    auto* buf = static_cast<unsigned char*>(std::malloc(shared->png.size()));
    if (!buf) return nullptr;
    std::memcpy(buf, shared->png.data(), shared->png.size());
    if (out_len) *out_len = shared->png.size();
    return buf;
  } catch (const std::exception& e) {
    fc_objc_report("fc_map_snapshot", "std::exception", e.what());
  } catch (...) {
    fc_objc_report("fc_map_snapshot", "unknown", "an exception of unknown kind");
  }
  return nullptr;
}

// Pairs with the malloc in fc_map_snapshot_under; NULL is accepted.
extern "C" void fc_map_free(unsigned char* buffer) { std::free(buffer); }
