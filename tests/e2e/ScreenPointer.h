// Finds a program's window on the X display and presses the mouse in it as a user would (XTest).
#pragma once
#include <sys/types.h>

#include <string>

class ScreenPointer {
 public:
  struct Place {
    int x = 0, y = 0, width = 0, height = 0;  // on the root window
  };
  // True when process `pid` has a mapped window titled `title`, with its place on the screen;
  // `error` says why not.
  static bool find_window(pid_t pid, const std::string& title, Place& place, std::string& error);
  // Moves the pointer to (x, y) on the root window and presses and releases the left button.
  static bool click(int x, int y, std::string& error);
  // Presses at (x0, y0), moves to (x1, y1) in `steps` steps with `step_ms` between them, releases.
  static bool drag(int x0, int y0, int x1, int y1, int steps, int step_ms, std::string& error);
  // Gives the window of process `pid` titled `title` the keyboard, then presses and releases
  // the key with X keysym `keysym`, with Shift and Ctrl held as asked.
  static bool key(pid_t pid, const std::string& title, unsigned long keysym, bool shift, bool ctrl,
                  std::string& error);
  // Types `text` (letters, digits and common punctuation) into the focused window.
  static bool type(const std::string& text, std::string& error);
};
