/*
 * Hands out queued input oldest first, one event per call.
 */
#include "display/backend/HeadlessBackend.h"

namespace display {

bool HeadlessBackend::poll(InputEvent& out) {
  if (_queue.empty()) return false;
  out = _queue.front();
  _queue.pop_front();
  return true;
}

}  // namespace display
