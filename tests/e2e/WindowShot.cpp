/*
 * Searches the X window tree for an exact title, copies that window's pixels into memory and saves
 * them as PNG through cairo; each take opens and closes its own display connection, so reading or
 * saving a shot afterwards needs no X server.
 */
#include "tests/e2e/WindowShot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <cstring>
#include <functional>
#include <stdexcept>

namespace {

// Depth first, testing a window before its children, so an outer window wins over a nested one
// with the same title; 0 means no match.
Window find_window(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}

}  // namespace

bool WindowShot::take(const std::string& title, std::string& error) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    error = "cannot open the X display";
    return false;
  }
  Window w = find_window(d, DefaultRootWindow(d), title);
  if (!w) {
    XCloseDisplay(d);
    error = "no window titled " + title;
    return false;
  }
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                          ZPixmap);
  if (!img) {
    XCloseDisplay(d);
    error = "cannot read the window's pixels";
    return false;
  }
  // Members change only once the image is in hand, so a failed take leaves the previous shot
  // intact.
  _w = a.width, _h = a.height;
  _pixels.resize(static_cast<std::size_t>(_w) * _h);
  for (int y = 0; y < _h; ++y)
    for (int x = 0; x < _w; ++x) _pixels[static_cast<std::size_t>(y) * _w + x] = XGetPixel(img, x, y) & 0xFFFFFF;
  XDestroyImage(img);
  XCloseDisplay(d);
  return true;
}

std::uint32_t WindowShot::pixel(int x, int y) const {
  // Outside reads look the same as black.
  if (x < 0 || y < 0 || x >= _w || y >= _h) return 0;
  return _pixels[static_cast<std::size_t>(y) * _w + x];
}

void WindowShot::write_png(const std::string& path) const {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, _w, _h);
  unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  // Copied row by row because cairo's rows lie `stride` bytes apart while ours are packed; RGB24
  // still takes four bytes a pixel.
  for (int y = 0; y < _h; ++y) std::memcpy(data + y * stride, &_pixels[static_cast<std::size_t>(y) * _w], _w * 4u);
  cairo_surface_mark_dirty(s);
  cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  // Thrown only after the surface is freed.
  if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot write " + path);
}
