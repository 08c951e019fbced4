#include "display/backend/sdl/SdlBackend.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>

#include "display/WindowConfig.h"
#include "display/Keyboard.h"

namespace display {

struct SdlBackend::Impl {
  SDL_Window* window = nullptr;
  // Frames go to the window either straight into its surface (the X shared-memory image that
  // SDL keeps for it), showing only the changed rectangles, or through the software renderer's
  // streaming texture. The surface is the default: it copies and sends only what changed.
  bool use_texture = false;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int tex_w = 0, tex_h = 0;
  // The window's pixels no longer hold a whole frame (new, resized): the next one goes in whole.
  bool need_full = true;
  SDL_Cursor* hand = nullptr;
  SDL_Cursor* arrow = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool shown = false;
  std::deque<InputEvent> pending;  // inputs that one SDL event turned into two
  std::vector<SDL_Rect> rects;
  // The window surface's pixels as a cairo surface, lent to the application to draw into.
  cairo_surface_t* lent = nullptr;
  void* lent_pixels = nullptr;
  bool lent_stale = true;  // the window surface was made again since it was lent

  void drop_lent() {
    if (lent) cairo_surface_destroy(lent);
    lent = nullptr;
    lent_pixels = nullptr;
  }

  void show_texture() {
    if (!texture) return;
    SDL_RenderCopy(renderer, texture, nullptr, nullptr);
    SDL_RenderPresent(renderer);
    shown = true;
  }
  // Shows again what the window holds (uncovered parts), drawing nothing anew.
  void show_again() {
    if (use_texture) {
      show_texture();
    } else if (shown && SDL_GetWindowSurface(window)) {
      SDL_UpdateWindowSurface(window);
    }
  }
  void present_texture(cairo_surface_t* frame, const std::vector<PixelRect>& changed);
  void present_surface(cairo_surface_t* frame, const std::vector<PixelRect>& changed);
};

namespace {

// SDL key symbols to the classic key codes the views test for.
unsigned key_code(SDL_Keycode k) {
  if (k >= SDLK_a && k <= SDLK_z) return unsigned('A' + (k - SDLK_a));
  if (k >= SDLK_0 && k <= SDLK_9) return unsigned('0' + (k - SDLK_0));
  if (k >= SDLK_F1 && k <= SDLK_F12) return 112u + unsigned(k - SDLK_F1);
  switch (k) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return Keyboard::ENTER;
    case SDLK_TAB: return Keyboard::TAB;
    case SDLK_BACKSPACE: return Keyboard::BACKSPACE;
    case SDLK_DELETE: return Keyboard::DELETE;
    case SDLK_ESCAPE: return Keyboard::ESCAPE;
    case SDLK_SPACE: return Keyboard::SPACE;
    case SDLK_PAGEUP: return Keyboard::PAGE_UP;
    case SDLK_PAGEDOWN: return Keyboard::PAGE_DOWN;
    case SDLK_END: return Keyboard::END;
    case SDLK_HOME: return Keyboard::HOME;
    case SDLK_LEFT: return Keyboard::LEFT;
    case SDLK_UP: return Keyboard::UP;
    case SDLK_RIGHT: return Keyboard::RIGHT;
    case SDLK_DOWN: return Keyboard::DOWN;
    case SDLK_LSHIFT:
    case SDLK_RSHIFT: return Keyboard::SHIFT;
    case SDLK_LCTRL:
    case SDLK_RCTRL: return Keyboard::CONTROL;
    case SDLK_LALT:
    case SDLK_RALT: return Keyboard::ALTERNATE;
    default: return k < 128 ? unsigned(k) : 0u;
  }
}

void modifiers(InputEvent& e, unsigned m) {
  e.shift = (m & KMOD_SHIFT) != 0;
  e.ctrl = (m & (KMOD_CTRL | KMOD_GUI)) != 0;
  e.alt = (m & KMOD_ALT) != 0;
}
// The keyboard's state now, which is after every event SDL has queued: right for the pointer,
// whose events carry no modifiers of their own.
void modifiers(InputEvent& e) { modifiers(e, SDL_GetModState()); }

}  // namespace

SdlBackend::SdlBackend() : _impl(std::make_unique<Impl>()) {}

SdlBackend::~SdlBackend() {
  _impl->drop_lent();
  if (_impl->texture) SDL_DestroyTexture(_impl->texture);
  if (_impl->renderer) SDL_DestroyRenderer(_impl->renderer);
  if (_impl->window) SDL_DestroyWindow(_impl->window);
  if (_impl->hand) SDL_FreeCursor(_impl->hand);
  if (_impl->arrow) SDL_FreeCursor(_impl->arrow);
  // SDL_Quit also ends the session-bus connection SDL opened for the window.
  if (_impl->window) SDL_Quit();
}

void SdlBackend::open(const WindowConfig& c) {
  // The software renderer without framebuffer acceleration: going through a GL
  // rasteriser would cost twice the CPU for the same picture.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // A profiler window has no reason to keep the screen awake.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // Unless the user chose a video driver, only those that put a window on a screen are
  // tried: SDL would otherwise fall back to its offscreen driver and run a window nobody sees.
  std::string screen;
  if (!SDL_getenv("SDL_VIDEODRIVER")) {
    const char* x = SDL_getenv("DISPLAY");
    const char* wl = SDL_getenv("WAYLAND_DISPLAY");
    if (!x && !wl) throw std::runtime_error("neither DISPLAY nor WAYLAND_DISPLAY is set");
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
    screen = std::string("cannot reach DISPLAY=") + (x ? x : "(unset)") + ", WAYLAND_DISPLAY=" + (wl ? wl : "(unset)") + "; ";
  }
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw std::runtime_error(screen + "SDL: " + SDL_GetError());
  Uint32 flags = SDL_WINDOW_SHOWN;
  if (c.flags & WindowConfig::RESIZABLE) flags |= SDL_WINDOW_RESIZABLE;
  if (c.flags & WindowConfig::BORDERLESS) flags |= SDL_WINDOW_BORDERLESS;
  // On a screen smaller than the window asked for, the window takes the screen (the part of it
  // that panels leave free).
  int w = c.width, h = c.height;
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) == 0) WindowConfig::fit_to_screen(w, h, usable.w, usable.h);
  _impl->window = SDL_CreateWindow(c.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
  if (!_impl->window) {
    std::string err = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    throw std::runtime_error("SDL window: " + err);
  }
  if (c.minWidth > 0 && c.minHeight > 0)
    SDL_SetWindowMinimumSize(_impl->window, std::min(c.minWidth, w), std::min(c.minHeight, h));
  // LUMORA_SDL_PRESENT=texture picks the renderer's texture (to compare the two ways).
  const char* how = std::getenv("LUMORA_SDL_PRESENT");
  _impl->use_texture = how && std::string(how) == "texture";
  if (_impl->use_texture) {
    _impl->renderer = SDL_CreateRenderer(_impl->window, -1, SDL_RENDERER_SOFTWARE);
    if (!_impl->renderer) throw std::runtime_error(std::string("SDL renderer: ") + SDL_GetError());
  }
  SDL_StartTextInput();
  _impl->hand = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
  _impl->arrow = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
}

void SdlBackend::opened_size(int& w, int& h) {
  if (!_impl->window) return;
  int ww = 0, wh = 0;
  SDL_GetWindowSize(_impl->window, &ww, &wh);
  if (ww > 0 && wh > 0) w = ww, h = wh;
}

double SdlBackend::now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - _impl->start).count();
}

bool SdlBackend::poll(InputEvent& out) {
  if (!_impl->pending.empty()) {
    out = _impl->pending.front();
    _impl->pending.pop_front();
    return true;
  }
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    out = InputEvent();
    switch (e.type) {
      case SDL_QUIT:
        out.kind = InputEvent::Kind::Quit;
        return true;
      case SDL_MOUSEMOTION:
        out.kind = InputEvent::Kind::MouseMove;
        out.x = e.motion.x, out.y = e.motion.y;
        modifiers(out);
        return true;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        if (e.button.button != SDL_BUTTON_LEFT) continue;
        out.kind = e.type == SDL_MOUSEBUTTONDOWN ? InputEvent::Kind::MouseDown : InputEvent::Kind::MouseUp;
        out.x = e.button.x, out.y = e.button.y;
        modifiers(out);
        return true;
      case SDL_MOUSEWHEEL: {
        int y = e.wheel.y;
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) y = -y;
        if (y == 0) continue;
        out.kind = InputEvent::Kind::Wheel;
        out.delta = y * 3;  // three lines per notch, as the framework reports it
        modifiers(out);
        return true;
      }
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        out.kind = e.type == SDL_KEYDOWN ? InputEvent::Kind::KeyDown : InputEvent::Kind::KeyUp;
        out.keyCode = key_code(e.key.keysym.sym);
        out.charCode = e.key.keysym.sym < 128 ? std::uint32_t(e.key.keysym.sym) : 0;
        // A key's own modifiers: Ctrl may already be up again by the time a queued R is read.
        modifiers(out, e.key.keysym.mod);
        // Ctrl+V pastes the clipboard's text into the focused field, after the key itself.
        if (out.kind == InputEvent::Kind::KeyDown && out.ctrl && out.keyCode == 'V' && SDL_HasClipboardText()) {
          if (char* text = SDL_GetClipboardText()) {
            InputEvent paste;
            paste.kind = InputEvent::Kind::Text;
            paste.text = text;
            SDL_free(text);
            _impl->pending.push_back(paste);
          }
        }
        return true;
      case SDL_TEXTINPUT:
        out.kind = InputEvent::Kind::Text;
        out.text = e.text.text;
        return true;
      case SDL_DROPFILE:
        if (!e.drop.file) continue;
        out.kind = InputEvent::Kind::DropFile;
        out.text = e.drop.file;
        SDL_free(e.drop.file);
        return true;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
          _impl->need_full = true;
          _impl->lent_stale = true;
          out.kind = InputEvent::Kind::Resize;
          out.width = e.window.data1, out.height = e.window.data2;
          return true;
        }
        if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
          out.kind = InputEvent::Kind::MouseLeave;
          return true;
        }
        // Uncovered parts show the last frame again without drawing it anew.
        if (e.window.event == SDL_WINDOWEVENT_EXPOSED) _impl->show_again();
        continue;
      default:
        continue;
    }
  }
  return false;
}

void SdlBackend::wait_until(double deadline_ms) {
  double left = deadline_ms - now_ms();
  if (left <= 0) return;
  SDL_WaitEventTimeout(nullptr, int(std::ceil(left)));
}

cairo_surface_t* SdlBackend::frame_buffer(int width, int height, bool& fresh) {
  Impl& m = *_impl;
  if (m.use_texture) return nullptr;
  SDL_Surface* ws = SDL_GetWindowSurface(m.window);
  // Only a window surface laid out as cairo's ARGB32 (the alpha byte is padding to X) and
  // of the frame's size; otherwise frames come in the application's buffer and are copied.
  if (!ws || SDL_MUSTLOCK(ws) || ws->w != width || ws->h != height || ws->format->BytesPerPixel != 4 ||
      (ws->format->format != SDL_PIXELFORMAT_ARGB8888 && ws->format->format != SDL_PIXELFORMAT_RGB888) ||
      ws->pitch % 4 != 0) {
    m.drop_lent();
    return nullptr;
  }
  if (!m.lent || m.lent_stale || ws->pixels != m.lent_pixels) {
    m.drop_lent();
    m.lent = cairo_image_surface_create_for_data(static_cast<unsigned char*>(ws->pixels), CAIRO_FORMAT_ARGB32,
                                                 width, height, ws->pitch);
    if (cairo_surface_status(m.lent) != CAIRO_STATUS_SUCCESS) {
      m.drop_lent();
      return nullptr;
    }
    m.lent_pixels = ws->pixels;
    m.lent_stale = false;
    fresh = true;
  }
  return m.lent;
}

void SdlBackend::present(cairo_surface_t* frame, const std::vector<PixelRect>& changed) {
  if (_impl->use_texture)
    _impl->present_texture(frame, changed);
  else
    _impl->present_surface(frame, changed);
}

void SdlBackend::Impl::present_texture(cairo_surface_t* frame, const std::vector<PixelRect>& changed) {
  int w = cairo_image_surface_get_width(frame), h = cairo_image_surface_get_height(frame);
  if (!texture || w != tex_w || h != tex_h) {
    if (texture) SDL_DestroyTexture(texture);
    texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
    if (!texture) throw std::runtime_error(std::string("SDL texture: ") + SDL_GetError());
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    tex_w = w, tex_h = h;
    need_full = true;
  }
  // cairo's premultiplied ARGB32 is SDL's ARGB8888 as it lies in memory.
  const unsigned char* data = cairo_image_surface_get_data(frame);
  int stride = cairo_image_surface_get_stride(frame);
  if (need_full) {
    SDL_UpdateTexture(texture, nullptr, data, stride);
    SDL_RenderCopy(renderer, texture, nullptr, nullptr);
  } else {
    // The renderer draws into the window's surface, which keeps the rest of the last frame.
    for (const PixelRect& r : changed) {
      SDL_Rect sr{r.x, r.y, r.w, r.h};
      SDL_UpdateTexture(texture, &sr, data + std::ptrdiff_t(r.y) * stride + std::ptrdiff_t(r.x) * 4, stride);
      SDL_RenderCopy(renderer, texture, &sr, &sr);
    }
  }
  SDL_RenderPresent(renderer);
  need_full = false;
  shown = true;
}

void SdlBackend::Impl::present_surface(cairo_surface_t* frame, const std::vector<PixelRect>& changed) {
  SDL_Surface* ws = SDL_GetWindowSurface(window);
  if (!ws) throw std::runtime_error(std::string("SDL window surface: ") + SDL_GetError());
  int fw = cairo_image_surface_get_width(frame), fh = cairo_image_surface_get_height(frame);
  int w = std::min(fw, ws->w), h = std::min(fh, ws->h);
  const unsigned char* data = cairo_image_surface_get_data(frame);
  int stride = cairo_image_surface_get_stride(frame);
  rects.clear();
  if (need_full || fw != ws->w || fh != ws->h) {
    rects.push_back(SDL_Rect{0, 0, w, h});
    // A frame of another size than the window (a resize on its way) leaves part of it stale.
    need_full = fw != ws->w || fh != ws->h;
  } else {
    for (const PixelRect& r : changed) {
      int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
      int x1 = std::min(w, r.right()), y1 = std::min(h, r.bottom());
      if (x1 > x0 && y1 > y0) rects.push_back(SDL_Rect{x0, y0, x1 - x0, y1 - y0});
    }
  }
  if (rects.empty()) return;
  if (frame == lent && ws->pixels == lent_pixels) {
    // Drawn in place: only the changed parts go to the X server.
    SDL_UpdateWindowSurfaceRects(window, rects.data(), int(rects.size()));
    need_full = false;
    shown = true;
    return;
  }
  if (SDL_MUSTLOCK(ws)) SDL_LockSurface(ws);
  auto* dst = static_cast<unsigned char*>(ws->pixels);
  Uint32 fmt = ws->format->format;
  // Opaque frames: the alpha byte of ARGB8888 is as good as the padding byte of RGB888.
  bool same = fmt == SDL_PIXELFORMAT_ARGB8888 || fmt == SDL_PIXELFORMAT_RGB888;
  for (const SDL_Rect& r : rects) {
    const unsigned char* src = data + std::ptrdiff_t(r.y) * stride + std::ptrdiff_t(r.x) * 4;
    unsigned char* out = dst + std::ptrdiff_t(r.y) * ws->pitch + std::ptrdiff_t(r.x) * ws->format->BytesPerPixel;
    if (same) {
      for (int y = 0; y < r.h; ++y)
        std::memcpy(out + std::ptrdiff_t(y) * ws->pitch, src + std::ptrdiff_t(y) * stride, std::size_t(r.w) * 4);
    } else {
      SDL_ConvertPixels(r.w, r.h, SDL_PIXELFORMAT_ARGB8888, src, stride, fmt, out, ws->pitch);
    }
  }
  if (SDL_MUSTLOCK(ws)) SDL_UnlockSurface(ws);
  SDL_UpdateWindowSurfaceRects(window, rects.data(), int(rects.size()));
  if (rects.size() == 1 && rects[0].w == ws->w && rects[0].h == ws->h) need_full = false;
  shown = true;
}

void SdlBackend::set_hand_cursor(bool on) { SDL_SetCursor(on ? _impl->hand : _impl->arrow); }

void SdlBackend::set_title(const std::string& title) { SDL_SetWindowTitle(_impl->window, title.c_str()); }

void SdlBackend::set_clipboard_text(const std::string& text) { SDL_SetClipboardText(text.c_str()); }

std::vector<std::uint32_t> SdlBackend::read_window(int& width, int& height) {
  width = height = 0;
  if (!_impl->shown) return {};
  std::vector<std::uint32_t> px;
  if (_impl->use_texture) {
    SDL_GetRendererOutputSize(_impl->renderer, &width, &height);
    px.resize(std::size_t(width) * height);
    // The software renderer draws into the window surface; read back what is there.
    if (SDL_RenderReadPixels(_impl->renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), width * 4) != 0) {
      width = height = 0;
      return {};
    }
    return px;
  }
  SDL_Surface* ws = SDL_GetWindowSurface(_impl->window);
  if (!ws) return {};
  width = ws->w, height = ws->h;
  px.resize(std::size_t(width) * height);
  if (SDL_MUSTLOCK(ws)) SDL_LockSurface(ws);
  int rc = SDL_ConvertPixels(width, height, ws->format->format, ws->pixels, ws->pitch, SDL_PIXELFORMAT_ARGB8888,
                             px.data(), width * 4);
  if (SDL_MUSTLOCK(ws)) SDL_UnlockSurface(ws);
  if (rc != 0) {
    width = height = 0;
    return {};
  }
  return px;
}

}  // namespace display
