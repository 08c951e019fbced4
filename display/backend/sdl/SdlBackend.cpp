#include "display/backend/sdl/SdlBackend.h"

#include <SDL.h>

#include <chrono>
#include <deque>
#include <cmath>
#include <stdexcept>
#include <string>

#include "display/WindowConfig.h"
#include "display/Keyboard.h"

namespace display {

struct SdlBackend::Impl {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int tex_w = 0, tex_h = 0;
  SDL_Cursor* hand = nullptr;
  SDL_Cursor* arrow = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool shown = false;
  std::deque<InputEvent> pending;  // inputs that one SDL event turned into two

  void show_texture() {
    if (!texture) return;
    SDL_RenderCopy(renderer, texture, nullptr, nullptr);
    SDL_RenderPresent(renderer);
    shown = true;
  }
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

void modifiers(InputEvent& e) {
  SDL_Keymod m = SDL_GetModState();
  e.shift = (m & KMOD_SHIFT) != 0;
  e.ctrl = (m & (KMOD_CTRL | KMOD_GUI)) != 0;
  e.alt = (m & KMOD_ALT) != 0;
}

}  // namespace

SdlBackend::SdlBackend() : _impl(std::make_unique<Impl>()) {}

SdlBackend::~SdlBackend() {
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
  _impl->window = SDL_CreateWindow(c.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, c.width, c.height, flags);
  if (!_impl->window) {
    std::string err = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    throw std::runtime_error("SDL window: " + err);
  }
  _impl->renderer = SDL_CreateRenderer(_impl->window, -1, SDL_RENDERER_SOFTWARE);
  if (!_impl->renderer) throw std::runtime_error(std::string("SDL renderer: ") + SDL_GetError());
  SDL_StartTextInput();
  _impl->hand = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
  _impl->arrow = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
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
        modifiers(out);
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
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
          out.kind = InputEvent::Kind::Resize;
          out.width = e.window.data1, out.height = e.window.data2;
          return true;
        }
        if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
          out.kind = InputEvent::Kind::MouseLeave;
          return true;
        }
        // Uncovered parts show the last frame again without drawing it anew.
        if (e.window.event == SDL_WINDOWEVENT_EXPOSED) _impl->show_texture();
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

void SdlBackend::present(cairo_surface_t* frame) {
  int w = cairo_image_surface_get_width(frame), h = cairo_image_surface_get_height(frame);
  if (!_impl->texture || w != _impl->tex_w || h != _impl->tex_h) {
    if (_impl->texture) SDL_DestroyTexture(_impl->texture);
    _impl->texture = SDL_CreateTexture(_impl->renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
    if (!_impl->texture) throw std::runtime_error(std::string("SDL texture: ") + SDL_GetError());
    SDL_SetTextureBlendMode(_impl->texture, SDL_BLENDMODE_NONE);
    _impl->tex_w = w, _impl->tex_h = h;
  }
  // cairo's premultiplied ARGB32 is SDL's ARGB8888 as it lies in memory.
  SDL_UpdateTexture(_impl->texture, nullptr, cairo_image_surface_get_data(frame), cairo_image_surface_get_stride(frame));
  _impl->show_texture();
}

void SdlBackend::set_hand_cursor(bool on) { SDL_SetCursor(on ? _impl->hand : _impl->arrow); }

void SdlBackend::set_title(const std::string& title) { SDL_SetWindowTitle(_impl->window, title.c_str()); }

std::vector<std::uint32_t> SdlBackend::read_window(int& width, int& height) {
  width = height = 0;
  if (!_impl->shown) return {};
  SDL_GetRendererOutputSize(_impl->renderer, &width, &height);
  std::vector<std::uint32_t> px(std::size_t(width) * height);
  // The software renderer draws into the window surface; read back what is there.
  _impl->show_texture();
  if (SDL_RenderReadPixels(_impl->renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), width * 4) != 0) {
    width = height = 0;
    return {};
  }
  return px;
}

}  // namespace display
