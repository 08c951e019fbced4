// A rounded, shaded panel whose padded content is clipped to its inner area and may scroll.
#pragma once
#include <memory>

#include "display/Event.h"
#include "display/MouseEvent.h"
#include "display/Rectangle.h"
#include "display/Shape.h"
#include "display/Sprite.h"

class Pane : public display::Sprite {
 public:
  // Throws std::invalid_argument for a bottom-aligned pane with a vertical scroll bar: bottom
  // alignment pins the content's scroll y, so the two cannot both hold.
  static std::shared_ptr<Pane> create(bool bottom_aligned = false, bool scrollbarx = false, bool scrollbary = false,
                                      double width = 0, double height = 0);

  double PAD = 6;
  double outline = 3;
  double outline_alpha = 1;
  std::shared_ptr<display::Sprite> cont;
  std::shared_ptr<display::Shape> backdrop;
  std::shared_ptr<display::Shape> scrollbars;

  // The pane keeps its own size: the drawn size of the content plays no part.
  double width() const override { return _width; }
  void width(double v) override { set_width(v); }
  double height() const override { return _height; }
  void height(double v) override { set_height(v); }
  double set_width(double v);
  double set_height(double v);
  double get_width() const { return _width; }
  double get_height() const { return _height; }
  double innerWidth() const { return get_innerWidth(); }
  double innerHeight() const { return get_innerHeight(); }

  virtual double get_innerWidth() const;
  virtual double get_innerHeight() const;
  // Hands out the content container and marks the scroll bars for redrawing, since whoever
  // takes it is about to change the content.
  virtual std::shared_ptr<display::Sprite> get_cont();
  virtual void invalidate_scrollbars();
  virtual void handle_scroll_wheel(display::MouseEvent& e);
  virtual double max_scroll_y() const;
  virtual double max_scroll_x() const;
  virtual void handle_enter_frame(display::Event& e);
  virtual void limit_scrollx(display::Rectangle& r) const;
  virtual void limit_scrolly(display::Rectangle& r) const;
  virtual void resize();

  // A scroll-bar thumb along a track as long as the visible part: never less than a tenth of it.
  struct Thumb {
    double offset;
    double length;
  };
  static Thumb thumb(double visible, double content, double position);

  bool bottom_aligned() const { return _bottom_aligned; }
  bool scroll_invalid() const { return _scroll_invalid; }
  display::Rectangle scroll_rect() const { return cont->scrollRect().value_or(display::Rectangle()); }
  // Content of `height` has replaced what was shown: scrolls to the top, or keeps the scroll
  // position where it still lies within the content, and redraws the bars.
  void fit_scroll(double height, bool to_top);

 protected:
  Pane(bool bottom_aligned, bool scrollbarx, bool scrollbary, double width, double height);

 private:
  void init();
  double _width;
  double _height;
  bool _bottom_aligned;
  bool _scrollbarx;
  bool _scrollbary;
  bool _scroll_invalid = false;
};
