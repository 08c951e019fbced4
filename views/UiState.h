// What a session's view looked like when it was left, so that coming back shows it the same way.
#pragma once

struct UiState {
  double nav_x = 0;  // scroll x of the graphs
  double timing_scaley = 1.0;
  double memory_scaley = 1.0;
  int tab_idx = 0;  // detail tab
  int sel_start = -1;
  int sel_end = -1;
  // The memory graph's scale follows the session's highest total until the user zooms that graph;
  // after that the scale it had then (mscale, memory units per pixel) is kept.
  bool memory_fit = true;
  double mscale = 200;
  // The graphs keep the newest frame in view: a session shown for the first time does, until the
  // user scrolls or clicks a graph.
  bool following = true;
};
