#include "tests/e2e/ScreenPointer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

bool window_pid(Display* d, Window w, Atom pid_atom, pid_t& pid) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool ok = XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
                Success &&
            type == XA_CARDINAL && format == 32 && n == 1;
  if (ok) pid = pid_t(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return ok;
}

Window find(Display* d, Window w, pid_t pid, const std::string& title, Atom pid_atom) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    pid_t owner = 0;
    XWindowAttributes a;
    if (match && window_pid(d, w, pid_atom, owner) && owner == pid && XGetWindowAttributes(d, w, &a) &&
        a.map_state == IsViewable)
      return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find(d, kids[i], pid, title, pid_atom);
  if (kids) XFree(kids);
  return found;
}

}  // namespace

bool ScreenPointer::find_window(pid_t pid, const std::string& title, Place& place, std::string& error) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    error = "cannot open the X display";
    return false;
  }
  Window root = DefaultRootWindow(d);
  Window w = find(d, root, pid, title, XInternAtom(d, "_NET_WM_PID", False));
  if (!w) {
    XCloseDisplay(d);
    error = "no mapped window titled " + title + " of process " + std::to_string(pid);
    return false;
  }
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  Window child;
  XTranslateCoordinates(d, w, root, 0, 0, &place.x, &place.y, &child);
  place.width = a.width, place.height = a.height;
  XCloseDisplay(d);
  return true;
}

bool ScreenPointer::click(int x, int y, std::string& error) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    error = "cannot open the X display";
    return false;
  }
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    error = "the X server has no XTest extension";
    return false;
  }
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}
