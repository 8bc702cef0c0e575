#include "Plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>

#include "Axis.h"
#include "Exit.h"

namespace zumeter {

const char* const kPlotHelp = "Draw the session's power over time into FILE (.svg or .png)";

namespace {

constexpr double kWidth = 800;
constexpr double kHeight = 400;
constexpr double kLeft = 70, kRight = 20, kTop = 40, kBottom = 50;
constexpr int kTicks = 5;

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

std::string label(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void text(cairo_t* cr, double x, double y, const std::string& s, double alignX) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  cairo_move_to(cr, x - e.width * alignX - e.x_bearing, y);
  cairo_show_text(cr, s.c_str());
}

void draw(cairo_t* cr, const std::vector<PlotPoint>& points, const std::string& title) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);

  double t0 = 0, t1 = 1, p0 = -1, p1 = 1;
  if (!points.empty()) {
    t0 = points.front().seconds;
    t1 = points.back().seconds;
    const auto [lo, hi] = std::minmax_element(points.begin(), points.end(),
                                              [](const auto& a, const auto& b) { return a.powerDbm < b.powerDbm; });
    p0 = lo->powerDbm;
    p1 = hi->powerDbm;
  }
  if (t1 - t0 < 1e-9) t1 = t0 + 1;
  // A flat trace gets a band of 0.1 dB around it rather than a zero range.
  if (p1 - p0 < 0.1) {
    const double mid = (p0 + p1) / 2;
    p0 = mid - 0.05;
    p1 = mid + 0.05;
  }
  const Axis powerAxis = niceAxis(p0, p1, kTicks);
  const Axis timeAxis = niceAxis(t0, t1, kTicks);
  p0 = powerAxis.lo;
  p1 = powerAxis.hi;
  t0 = timeAxis.lo;
  t1 = timeAxis.hi;
  const double plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
  auto x = [&](double t) { return kLeft + (t - t0) / (t1 - t0) * plotW; };
  auto y = [&](double p) { return kTop + (p1 - p) / (p1 - p0) * plotH; };

  cairo_set_source_rgb(cr, 0, 0, 0);
  text(cr, kWidth / 2, kTop / 2 + 6, title, 0.5);
  text(cr, kLeft + plotW / 2, kHeight - 12, "time (s)", 0.5);
  cairo_save(cr);
  cairo_translate(cr, 16, kTop + plotH / 2);
  cairo_rotate(cr, -std::numbers::pi / 2);
  text(cr, 0, 0, "power (dBm)", 0.5);
  cairo_restore(cr);

  cairo_set_line_width(cr, 1);
  for (const double pv : powerAxis.ticks()) {
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    cairo_move_to(cr, kLeft, y(pv));
    cairo_line_to(cr, kLeft + plotW, y(pv));
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    text(cr, kLeft - 6, y(pv) + 4, label(pv, powerAxis.decimals), 1.0);
  }
  for (const double tv : timeAxis.ticks()) {
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    cairo_move_to(cr, x(tv), kTop);
    cairo_line_to(cr, x(tv), kTop + plotH);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    text(cr, x(tv), kTop + plotH + 16, label(tv, timeAxis.decimals), 0.5);
  }
  cairo_rectangle(cr, kLeft, kTop, plotW, plotH);
  cairo_stroke(cr);

  if (points.empty()) {
    text(cr, kLeft + plotW / 2, kTop + plotH / 2, "no readings", 0.5);
    return;
  }
  cairo_set_source_rgb(cr, 0.1, 0.3, 0.8);
  cairo_set_line_width(cr, 2);
  cairo_move_to(cr, x(points.front().seconds), y(points.front().powerDbm));
  for (const auto& pt : points) cairo_line_to(cr, x(pt.seconds), y(pt.powerDbm));
  cairo_stroke(cr);
  for (const auto& pt : points) {
    cairo_arc(cr, x(pt.seconds), y(pt.powerDbm), 2.5, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
  }
}

}  // namespace

void checkPlotWritable(const std::string& file) {
  // Asked of the file, or of its folder when it does not exist yet, so that a failed session
  // leaves no empty plot behind.
  const auto slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  struct stat st {};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    throw fail::failure("cannot write the plot " + file + ": it is a folder",
                        "give a file name ending in .svg or .png");
  }
  const std::string& asked = exists ? file : folder;
  if (::access(asked.c_str(), W_OK) != 0) {
    throw fail::failure("cannot write the plot " + file + ": " + asked + ": " + std::strerror(errno),
                        "check that its folder exists and is writable");
  }
}

std::string plotFileProblem(const std::string& file) {
  return endsWith(file, ".svg") || endsWith(file, ".png") ? std::string() : "the plot file must end in .svg or .png";
}

void writePlot(const std::string& file, const std::vector<PlotPoint>& points, const std::string& title) {
  const bool svg = endsWith(file, ".svg");
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      svg ? cairo_svg_surface_create(file.c_str(), kWidth, kHeight)
          : cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(kWidth), static_cast<int>(kHeight)));
  const auto fail = [&](cairo_status_t st) {
    throw fail::failure("cannot write the plot " + file + ": " + cairo_status_to_string(st),
                        "check that its folder exists and is writable");
  };
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) fail(cairo_surface_status(surface.get()));
  {
    std::unique_ptr<cairo_t, ContextFree> cr(cairo_create(surface.get()));
    draw(cr.get(), points, title);
  }
  cairo_status_t st = CAIRO_STATUS_SUCCESS;
  if (svg) {
    cairo_surface_finish(surface.get());
    st = cairo_surface_status(surface.get());
  } else {
    st = cairo_surface_write_to_png(surface.get(), file.c_str());
  }
  surface.reset();
  // The font caches behind the text calls would outlive the plot (and show as leaks); the tool
  // draws one plot per run, so they go now.
  cairo_debug_reset_static_data();
  FcFini();
  if (st != CAIRO_STATUS_SUCCESS) fail(st);
}

}  // namespace zumeter
