// Window figures: the real profiler (lumoraMain) on an X display, fed by lumora-feed, measured from outside.
//
// Usage:
//   build/bench/window/lumora-bench-window [--quick] [--only idle|follow|many] [--frames-many N]
//                                          [--main PATH]
//
// Prints one line per figure, `name value unit`; progress goes to standard error:
//   window_idle_cpu_share            the profiler's CPU (utime + stime from /proc) as a share of
//                                    one core over 20 s with no player
//   window_follow_cpu_share_60fps    the same over 60 s while it follows one heavy player at
//                                    60 fps (lumora-feed --heavy --frames 4200)
//   window_new_pictures_64_heavy_fast
//                                    frames per second that show something new while 64 heavy
//                                    players stream as fast as they can (lumora-feed --sessions 64
//                                    --heavy --fast) and the pointer is still, counted from
//                                    XDamage events on the window (events less than 4 ms apart
//                                    are one frame): a frame in which none of the chosen
//                                    session's frames came in changes nothing and is not counted
//   window_fps_64_heavy_fast         the same with the pointer sweeping over the timing graph,
//                                    so that every frame drawn changes the picture (the bar
//                                    tooltip follows it): the window's frame rate under that load
//   window_click_to_chosen_{median,max}_64_heavy
//                                    milliseconds from a synthetic click (XTest) on a session
//                                    tile to that tile drawn as chosen (its pixels, read with
//                                    XGetImage, turn brighter and bluer), over 10 tiles
// --quick shortens every window of time (a smoke run, figures not comparable); --main runs
// another build of the profiler (to compare); --frames-many sets N for the 64 players (15000,
// so that they still stream when the last click is measured; the profiler then holds ~2 GB).
//
// With DISPLAY unset it starts its own Xvfb (1600x1200x24, no TCP) on a free display number and
// ends it afterwards. The profiler listens on TCP 7934, which must be free: where something
// else may hold it, run the driver in a private network namespace:
//   unshare -n bash -c 'ip link set lo up; build/bench/window/lumora-bench-window'
// The logs (profiler, players, Xvfb) are kept in a temporary folder named on standard error.
// A full run takes about three minutes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

void note(const std::string& s) { std::fprintf(stderr, "bench-window: %s\n", s.c_str()); }

void figure(const char* name, double value, const char* unit) {
  std::printf("%s %.2f %s\n", name, value, unit);
  std::fflush(stdout);
}

// A child process started with a fixed argument list (no shell), output to `log`.
struct Child {
  pid_t pid = -1;

  bool start(const std::vector<std::string>& argv, const std::string& log, const std::string& display) {
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      int in = open("/dev/null", O_RDONLY);
      if (in >= 0) dup2(in, 0);
      if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return true;
  }
  bool running() {
    if (pid <= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      pid = -1;
      return false;
    }
    return true;
  }
  // SIGTERM, a few seconds' grace, then SIGKILL; only this child, by its id.
  void stop() {
    if (!running()) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50 && running(); ++i) sleep_s(0.1);
    if (running()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  bool wait_exit(double timeout_s) {
    auto t0 = Clock::now();
    while (running()) {
      if (seconds_since(t0) > timeout_s) return false;
      sleep_s(0.05);
    }
    return true;
  }
};

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream in(s.substr(close_paren + 2));
  // Fields from the third on: state, ppid, ..., utime is the 14th field overall.
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

bool port_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

Window find_window(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, kids[i], title);
    if (kids) XFree(kids);
  }
  return found;
}

struct Rgb {
  double r = 0, g = 0, b = 0;
};

// The mean colour of a window rectangle as the X server shows it.
bool mean_colour(Display* d, Window w, int x, int y, int width, int height, Rgb& out) {
  XImage* img = XGetImage(d, w, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!img) return false;
  double r = 0, g = 0, b = 0;
  for (int yy = 0; yy < height; ++yy)
    for (int xx = 0; xx < width; ++xx) {
      unsigned long p = XGetPixel(img, xx, yy);
      r += double((p >> 16) & 255), g += double((p >> 8) & 255), b += double(p & 255);
    }
  XDestroyImage(img);
  double n = double(width) * height;
  out = {r / n, g / n, b / n};
  return true;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

struct Options {
  bool quick = false;
  std::string only;
  int frames_many = 15000;
  std::string main = LUMORA_MAIN;
};

class Bench {
 public:
  Bench(Options o, std::string dir) : _o(std::move(o)), _dir(std::move(dir)) {}
  ~Bench() {
    _profiler.stop();
    _xvfb.stop();
  }

  bool open_display() {
    const char* env = std::getenv("DISPLAY");
    if (env && *env) {
      _display = env;
    } else {
      int n = 90;
      for (; n < 200; ++n) {
        struct stat st{};
        std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
        if (stat(lock.c_str(), &st) != 0 && stat(sock.c_str(), &st) != 0) break;
      }
      _display = ":" + std::to_string(n);
      note("starting Xvfb on " + _display);
      if (!_xvfb.start({"/usr/bin/Xvfb", _display, "-screen", "0", "1600x1200x24", "-nolisten", "tcp"},
                       _dir + "/xvfb.log", ""))
        return false;
    }
    for (int i = 0; i < 100; ++i) {
      _d = XOpenDisplay(_display.c_str());
      if (_d) break;
      sleep_s(0.1);
    }
    if (!_d) {
      note("cannot open display " + _display);
      return false;
    }
    XSetErrorHandler(ignore_x_errors);
    int ev, er;
    if (!XDamageQueryExtension(_d, &ev, &er) || !XTestQueryExtension(_d, &ev, &er, &ev, &er)) {
      note("the X server has no DAMAGE or XTEST extension");
      return false;
    }
    XDamageQueryExtension(_d, &_damage_event, &er);
    return true;
  }

  void close_display() {
    _profiler.stop();
    if (_d) XCloseDisplay(_d);
    _d = nullptr;
  }

  // A fresh profiler, its window found and drawn.
  bool start_profiler() {
    _profiler.stop();
    if (!port_free(7934)) {
      note("TCP port 7934 is taken; run the driver inside `unshare -n` (see the top of WindowBench.cpp)");
      return false;
    }
    note("starting " + _o.main + ", log in " + _dir + "/profiler.log");
    if (!_profiler.start({_o.main}, _dir + "/profiler.log", _display)) return false;
    auto t0 = Clock::now();
    _win = 0;
    while (!_win && seconds_since(t0) < 20) {
      if (!_profiler.running()) {
        note("the profiler ended early; see its log");
        return false;
      }
      _win = find_window(_d, DefaultRootWindow(_d), "Lumora");
      if (!_win) sleep_s(0.1);
    }
    if (!_win) return false;
    // Drawn: the session column's backdrop is not the bare background any more.
    for (Rgb c; seconds_since(t0) < 20; sleep_s(0.1))
      if (mean_colour(_d, _win, 20, 300, 40, 40, c) && std::abs(c.r - 0x33) > 2) return true;
    note("the window never showed its panes");
    return false;
  }

  double cpu_share(double seconds) {
    double c0 = cpu_seconds(_profiler.pid);
    auto t0 = Clock::now();
    sleep_s(seconds);
    double c1 = cpu_seconds(_profiler.pid);
    return 100.0 * (c1 - c0) / seconds_since(t0);
  }

  void idle() {
    if (!start_profiler()) return;
    sleep_s(_o.quick ? 1 : 3);
    figure("window_idle_cpu_share", cpu_share(_o.quick ? 5 : 20), "%");
  }

  void follow() {
    if (!start_profiler()) return;
    sleep_s(1);
    Child feed;
    int frames = _o.quick ? 1500 : 4200;
    feed.start({LUMORA_FEED, "--heavy", "--frames", std::to_string(frames)}, _dir + "/feed.log", "");
    // The session shows up and the graphs start to follow.
    sleep_s(3);
    double share = cpu_share(_o.quick ? 15 : 60);
    if (!feed.running()) note("the player ended before the measurement did; see feed.log");
    figure("window_follow_cpu_share_60fps", share, "%");
    feed.stop();
  }

  void many() {
    if (!start_profiler()) return;
    sleep_s(1);
    Child feed;
    feed.start({LUMORA_FEED, "--sessions", "64", "--heavy", "--fast", "--frames", std::to_string(_o.frames_many)},
               _dir + "/feed-many.log", "");
    // Wait for the tiles: the outline (0x555555) of the last one that clicks reach is drawn.
    auto t0 = Clock::now();
    int clicks = _o.quick ? 3 : 10;
    for (Rgb c; seconds_since(t0) < 30; sleep_s(0.05))
      if (mean_colour(_d, _win, 150, 6 + 46 * clicks, 40, 1, c) && std::abs(c.r - 0x55) < 8) break;
    note("tiles up after " + std::to_string(seconds_since(t0)) + " s");
    sleep_s(1);

    // Frames shown, counted from the window's damage: with the pointer still, a frame shows
    // something new only where a record of the chosen session or a tile's figures came in it;
    // with the pointer sweeping over the timing graph (its tooltip moves every frame) every frame
    // the window draws is seen, which is its frame rate under that load.
    double window = _o.quick ? 3 : 10;
    figure("window_new_pictures_64_heavy_fast", count_frames(window, false), "fps");
    figure("window_fps_64_heavy_fast", count_frames(window, true), "fps");
    if (!feed.running()) note("the players ended during the frame count; raise --frames-many");
    // The pointer off the graph again, so that no tooltip covers the tiles.
    XTestFakeMotionEvent(_d, DefaultScreen(_d), _x0 + 100, _y0 + 6 + 21, 0);
    XFlush(_d);
    sleep_s(0.3);

    // Clicks on tiles 1..10 (tile 0 is chosen first), each until the tile shows as chosen.
    std::vector<double> ms;
    for (int i = 1; i <= clicks; ++i) {
      int ty = 6 + 46 * i;
      // A part of the tile clear of its label.
      Rgb before, now;
      mean_colour(_d, _win, 150, ty + 30, 40, 8, before);
      XTestFakeMotionEvent(_d, DefaultScreen(_d), _x0 + 100, _y0 + ty + 21, 0);
      XTestFakeButtonEvent(_d, 1, True, 0);
      XTestFakeButtonEvent(_d, 1, False, 0);
      XFlush(_d);
      auto t = Clock::now();
      bool seen = false;
      while (seconds_since(t) < 5) {
        if (mean_colour(_d, _win, 150, ty + 30, 40, 8, now) && now.b - before.b > 8) {
          seen = true;
          break;
        }
        sleep_s(0.001);
      }
      double took = seconds_since(t) * 1000;
      if (!seen) note("tile " + std::to_string(i) + " never showed as chosen");
      ms.push_back(took);
      sleep_s(0.3);
    }
    if (!feed.running()) note("the players ended during the clicks; raise --frames-many");
    std::sort(ms.begin(), ms.end());
    figure("window_click_to_chosen_median_64_heavy", ms[ms.size() / 2], "ms");
    figure("window_click_to_chosen_max_64_heavy", ms.back(), "ms");
    feed.stop();
  }

  // Frames per second that change the window's pixels over `seconds`, from XDamage events (events
  // less than 4 ms apart are one frame); with `sweep`, the pointer moves a few pixels across the
  // timing graph every 5 ms meanwhile.
  double count_frames(double seconds, bool sweep) {
    Window child;
    XTranslateCoordinates(_d, _win, DefaultRootWindow(_d), 0, 0, &_x0, &_y0, &child);
    Damage dmg = XDamageCreate(_d, _win, XDamageReportNonEmpty);
    XSync(_d, False);
    int frames = 0, x = 0;
    unsigned long last_ms = 0;
    auto start = Clock::now(), moved = start;
    while (seconds_since(start) < seconds) {
      while (XPending(_d)) {
        XEvent e;
        XNextEvent(_d, &e);
        if (e.type == _damage_event + XDamageNotify) {
          auto* de = reinterpret_cast<XDamageNotifyEvent*>(&e);
          if (frames == 0 || de->timestamp - last_ms >= 4) ++frames;
          last_ms = de->timestamp;
          XDamageSubtract(_d, dmg, None, None);
        }
      }
      if (sweep && seconds_since(moved) >= 0.005) {
        moved = Clock::now();
        x = (x + 3) % 700;
        XTestFakeMotionEvent(_d, DefaultScreen(_d), _x0 + 240 + x, _y0 + 200, 0);
      }
      XFlush(_d);
      sleep_s(0.001);
    }
    double elapsed = seconds_since(start);
    XDamageDestroy(_d, dmg);
    XSync(_d, False);
    return frames / elapsed;
  }

 private:
  int _x0 = 0, _y0 = 0;
  Options _o;
  std::string _dir;
  std::string _display;
  Display* _d = nullptr;
  int _damage_event = 0;
  Window _win = 0;
  Child _xvfb, _profiler;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      o.quick = true;
    } else if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else if (a == "--main" && i + 1 < argc) {
      o.main = argv[++i];
    } else if (a == "--frames-many" && i + 1 < argc) {
      o.frames_many = std::max(100, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--only idle|follow|many] [--frames-many N] [--main PATH]\n",
                   argv[0]);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/lumora-bench-window-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  // The profiler records every player into its data folder: the benchmark's own, not the user's.
  setenv("XDG_DATA_HOME", (std::string(tmpl) + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (std::string(tmpl) + "/config").c_str(), 1);
  Bench b(o, tmpl);
  if (!b.open_display()) return 1;
  if (o.only.empty() || o.only == "idle") b.idle();
  if (o.only.empty() || o.only == "follow") b.follow();
  if (o.only.empty() || o.only == "many") b.many();
  b.close_display();
  std::error_code ec;
  std::filesystem::remove_all(std::string(tmpl) + "/data", ec);
  return 0;
}
