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
};
