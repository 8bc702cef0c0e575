// The PNG plot, drawn with cairo in a module of its own: zumeter opens it only when a .png is
// asked for, so that no other run loads cairo and the X11 and font libraries behind it.

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <memory>
#include <numbers>
#include <string>
#include <string_view>

#include "Scene.h"

static_assert(std::string_view(zumeter::plot::kPngEntry) == "zumeter_plot_png_2", "the entry below is kPngEntry");

namespace {

using zumeter::plot::Scene;
using zumeter::plot::Shape;

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

void draw(cairo_t* cr, const Scene& scene) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  for (const Shape& s : scene.shapes) {
    cairo_set_source_rgba(cr, s.colour.r, s.colour.g, s.colour.b, s.colour.a);
    if (s.points.empty()) continue;
    switch (s.kind) {
      case Shape::Kind::Polygon:
        cairo_move_to(cr, s.points.front().x, s.points.front().y);
        for (const auto& p : s.points) cairo_line_to(cr, p.x, p.y);
        cairo_close_path(cr);
        cairo_fill(cr);
        break;
      case Shape::Kind::Line: {
        const double dash[] = {6, 4};
        cairo_set_dash(cr, dash, s.dashed ? 2 : 0, 0);
        cairo_set_line_width(cr, s.width);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_move_to(cr, s.points.front().x, s.points.front().y);
        for (const auto& p : s.points) cairo_line_to(cr, p.x, p.y);
        cairo_stroke(cr);
        cairo_set_dash(cr, dash, 0, 0);
        break;
      }
      case Shape::Kind::Dots:
        for (const auto& p : s.points) {
          cairo_new_sub_path(cr);
          cairo_arc(cr, p.x, p.y, s.width, 0, 2 * std::numbers::pi);
          cairo_fill(cr);
        }
        break;
      case Shape::Kind::Text: {
        cairo_set_font_size(cr, s.width);
        cairo_text_extents_t e;
        cairo_text_extents(cr, s.text.c_str(), &e);
        cairo_save(cr);
        cairo_translate(cr, s.points.front().x, s.points.front().y);
        if (s.upright) cairo_rotate(cr, -std::numbers::pi / 2);
        cairo_move_to(cr, -e.width * s.anchor - e.x_bearing, 0);
        cairo_show_text(cr, s.text.c_str());
        cairo_restore(cr);
        break;
      }
    }
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool zumeter_plot_png_2(const Scene* scene, const char* file,
                                                                          const char** error) {
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(scene->width), static_cast<int>(scene->height)));
  cairo_status_t st = cairo_surface_status(surface.get());
  if (st == CAIRO_STATUS_SUCCESS) {
    {
      std::unique_ptr<cairo_t, ContextFree> cr(cairo_create(surface.get()));
      draw(cr.get(), *scene);
      st = cairo_status(cr.get());
    }
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_write_to_png(surface.get(), file);
  }
  surface.reset();
  // The font caches behind the text calls would outlive the plot (and show as leaks); the tool
  // draws one plot per run, so they go now.
  cairo_debug_reset_static_data();
  FcFini();
  if (st != CAIRO_STATUS_SUCCESS) {
    *error = cairo_status_to_string(st);
    return false;
  }
  return true;
}
