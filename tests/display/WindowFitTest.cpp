// The size a window opens at on screens of every size.
#include "display/WindowConfig.h"

#include <gtest/gtest.h>

TEST(WindowFit, AWindowLargerThanTheScreenOpensAtTheScreensSize) {
  struct Case {
    int screen_w, screen_h, want_w, want_h;
  } cases[] = {
      {1920, 1080, 1280, 1024},  // fits: as asked
      {1280, 1024, 1280, 1024},  // exactly
      {1600, 1200, 1280, 1024},
      {1366, 768, 1366, 768},    // too low: the whole screen
      {1024, 1200, 1024, 1200},  // too narrow: the whole screen
      {800, 600, 800, 600},
      {0, 0, 1280, 1024},        // the screen is not known
  };
  for (const Case& c : cases) {
    int w = 1280, h = 1024;
    display::WindowConfig::fit_to_screen(w, h, c.screen_w, c.screen_h);
    EXPECT_EQ(w, c.want_w) << c.screen_w << "x" << c.screen_h;
    EXPECT_EQ(h, c.want_h) << c.screen_w << "x" << c.screen_h;
  }
}
