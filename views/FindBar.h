// The find field over the detail area: the text the trees are filtered by and the frames are searched for.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "display/Shape.h"
#include "display/Sprite.h"
#include "display/TextField.h"

// Every edit calls on_change with the text. Enter calls on_step(+1) (the next match), Shift+Enter
// on_step(-1); F3 and Shift+F3 call on_frame(+1 / -1) (the next or previous frame containing the
// text), so that they work while the field has the keyboard too. Escape closes the bar (the text
// is then cleared: the trees show all their rows again). Keys typed into the field stay there.
class FindBar : public display::Sprite {
 public:
  static constexpr double FIELD_WIDTH = 160;

  static std::shared_ptr<FindBar> create();

  std::function<void(const std::string&)> on_change;
  std::function<void(int)> on_step, on_frame;

  // Shows the bar (if hidden) and gives the field the keyboard, its text selected.
  void open();
  void close();
  bool is_open() const { return visible(); }
  std::string text() const;
  void set_text(const std::string& text);
  // The line beside the field: "3 of 12 rows · 40 frames", or why nothing shows.
  void set_status(const std::string& status, bool found);
  const std::shared_ptr<display::TextField>& field() const { return _field; }
  const std::shared_ptr<display::TextField>& status() const { return _status; }

 protected:
  FindBar() = default;

 private:
  void init();
  void draw_back();
  std::shared_ptr<display::Shape> _back;
  std::shared_ptr<display::TextField> _caption, _field, _status;
};
