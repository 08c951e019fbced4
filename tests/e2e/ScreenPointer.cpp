/*
 * Locates windows and injects pointer and keyboard input over an X connection that each public
 * call opens and closes for itself. Windows are matched by title, owning process and visibility in
 * a recursive walk from the root. Input goes through XTest, so the server routes it like real
 * device events, by pointer position and focus. key sets the focus first, whereas type relies on
 * it being set already.
 */
#include "tests/e2e/ScreenPointer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

namespace {

bool window_pid(Display* d, Window w, Atom pid_atom, pid_t& pid) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Xlib returns format 32 data as an array of longs, even where a long has 64 bits, so the value
  // is read as unsigned long and then narrowed.
  bool ok = XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
                Success &&
            type == XA_CARDINAL && format == 32 && n == 1;
  if (ok) pid = pid_t(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return ok;
}

// Depth-first: tests w itself, then its children, and returns the first match or 0. The descent is
// needed because a window manager may wrap a program's window in a frame.
Window find(Display* d, Window w, pid_t pid, const std::string& title, Atom pid_atom) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    pid_t owner = 0;
    XWindowAttributes a;
    // Giving the focus to a window that is not viewable is an X error, so such matches are passed
    // over.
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
  // The attributes give x and y relative to the parent, so the origin is translated to root
  // coordinates, which the motion events use.
  XTranslateCoordinates(d, w, root, 0, 0, &place.x, &place.y, &child);
  place.width = a.width, place.height = a.height;
  XCloseDisplay(d);
  return true;
}

namespace {
// The display, with XTest there; null (with the reason) otherwise.
Display* open_with_xtest(std::string& error) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    error = "cannot open the X display";
    return nullptr;
  }
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    error = "the X server has no XTest extension";
    return nullptr;
  }
  return d;
}
void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
void press_key(Display* d, KeySym sym, bool down) {
  // A keycode names a key, not its shifted symbol, so callers hold Shift themselves. A symbol
  // missing from the keyboard map gives 0, and no event is sent.
  KeyCode code = XKeysymToKeycode(d, sym);
  if (code) XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
}
}  // namespace

bool ScreenPointer::drag(int x0, int y0, int x1, int y1, int steps, int step_ms, std::string& error) {
  Display* d = open_with_xtest(error);
  if (!d) return false;
  XTestFakeMotionEvent(d, -1, x0, y0, CurrentTime);
  // Sends the buffered request and waits until the server has processed it; otherwise the pauses
  // would not space the events out.
  XSync(d, False);
  pause_ms(step_ms);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  for (int i = 1; i <= steps; ++i) {
    pause_ms(step_ms);
    // Multiplying before dividing keeps rounding from piling up: from 320 to 700 in 12 steps, the
    // first stop is 320 + 380 / 12 = 351 and the last exactly 700.
    XTestFakeMotionEvent(d, -1, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, CurrentTime);
    XSync(d, False);
  }
  pause_ms(step_ms);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

bool ScreenPointer::key(pid_t pid, const std::string& title, unsigned long keysym, bool shift, bool ctrl,
                        std::string& error) {
  Display* d = open_with_xtest(error);
  if (!d) return false;
  Window w = find(d, DefaultRootWindow(d), pid, title, XInternAtom(d, "_NET_WM_PID", False));
  if (!w) {
    XCloseDisplay(d);
    error = "no mapped window titled " + title;
    return false;
  }
  // With no window manager on the display, nothing else gives the window the keyboard.
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  pause_ms(50);
  // Modifiers go down before the key and come up after it, so both its press and its release carry
  // them.
  if (ctrl) press_key(d, XK_Control_L, true);
  if (shift) press_key(d, XK_Shift_L, true);
  press_key(d, keysym, true);
  press_key(d, keysym, false);
  if (shift) press_key(d, XK_Shift_L, false);
  if (ctrl) press_key(d, XK_Control_L, false);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

bool ScreenPointer::type(const std::string& text, std::string& error) {
  Display* d = open_with_xtest(error);
  if (!d) return false;
  for (char c : text) {
    KeySym sym = NoSymbol;
    bool shift = false;
    switch (c) {
      case ':': sym = XK_colon, shift = true; break;
      case '.': sym = XK_period; break;
      case '-': sym = XK_minus; break;
      case '/': sym = XK_slash; break;
      case '_': sym = XK_underscore, shift = true; break;
      case ' ': sym = XK_space; break;
      default:
        if (c >= 'A' && c <= 'Z') shift = true;
        // For letters and digits the keysym name is the character itself. A character that yields
        // NoSymbol is skipped below without an error.
        sym = XStringToKeysym(std::string(1, c).c_str());
    }
    if (sym == NoSymbol) continue;
    if (shift) press_key(d, XK_Shift_L, true);
    press_key(d, sym, true);
    press_key(d, sym, false);
    if (shift) press_key(d, XK_Shift_L, false);
    XSync(d, False);
    pause_ms(5);
  }
  XCloseDisplay(d);
  return true;
}

bool ScreenPointer::click(int x, int y, std::string& error) {
  Display* d = open_with_xtest(error);
  if (!d) return false;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}
