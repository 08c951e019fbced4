// The window's shared layout figures: pane heights and widths, bar scales and graph pixels per frame.
#pragma once

#include <cmath>

struct ViewLayout {
  struct Nav {
    double height = 50;
  };
  struct Timing {
    double height = 180;  // of the timing pane and of the memory pane
    double scale = 300;   // microseconds per pixel of bar height
  };
  struct Column {
    double width;
  };
  Nav nav;
  Timing timing;
  Column session{200};
  Column summary{300};
  double frame_width = 5;  // graph pixels per frame, changed by the horizontal zoom (2..8)
  double mscale = 200;     // memory units (KB) per pixel of bar height

  // The frame number (from 1) of the bar at x in the graphs' content: frame n's bar starts at
  // (n - 1) * frame_width. What a tooltip names and what a press selects are both this.
  double frame_at(double x) const { return std::floor(x / frame_width) + 1; }
};
