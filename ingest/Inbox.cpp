/*
 * Passes messages from many sending threads to one taker through separate queues. One mutex guards
 * the queues, the waiting count and the turn; a full lane makes its sender wait on that lane's own
 * condition. take moves one message out under the lock, hands it on outside the lock, then goes to
 * the next lane. A closed lane leaves the list once its queue is empty.
 */
#include "ingest/Inbox.h"

#include <algorithm>

namespace ingest {

// 8 lanes or fewer get 1024 each, 100 get 81, and 256 or more get 32. The max avoids dividing by
// zero.
std::size_t Inbox::lane_capacity() const {
  const std::size_t lanes = std::max<std::size_t>(1, _lanes.size());
  return std::clamp(CAPACITY / lanes, MIN_LANE_CAPACITY, LANE_CAPACITY);
}

std::shared_ptr<Inbox::Lane> Inbox::open_lane(int source) {
  std::shared_ptr<Lane> lane(new Lane(*this, source));
  std::lock_guard lock(_mutex);
  _lanes.push_back(lane);
  return lane;
}

void Inbox::Lane::send(Message m) {
  Inbox& in = _inbox;
  {
    std::unique_lock lock(in._mutex);
    // Checked again on every wake, as the capacity changes with the number of lanes.
    auto room = [&] { return _closed || _unbounded || _queue.size() < in.lane_capacity(); };
    if (!room()) {
      ++_blocked;
      _room.wait(lock, room);
      --_blocked;
    }
    if (_closed) return;
    _queue.push_back(std::move(m));
    ++in._waiting;
  }
  in._ready.notify_all();
  // Runs without the lock held, so the callback may call size() without deadlock.
  if (in._on_send) in._on_send();
}

void Inbox::drop(const Lane* lane) {
  auto it = std::find_if(_lanes.begin(), _lanes.end(), [&](const std::shared_ptr<Lane>& l) { return l.get() == lane; });
  if (it == _lanes.end()) return;
  const auto at = static_cast<std::size_t>(it - _lanes.begin());
  _lanes.erase(it);
  // Keeps the turn on the same lane: with _next 3, dropping lane 1 makes it 2.
  if (_next > at) --_next;
  wake_blocked();
}

void Inbox::wake_blocked() {
  for (const auto& l : _lanes)
    if (l->_blocked) l->_room.notify_all();
}

void Inbox::Lane::close() {
  std::lock_guard lock(_inbox._mutex);
  _closed = true;
  _room.notify_all();  // a sender of its own waiting goes (dropping what it sends)
  if (_queue.empty()) _inbox.drop(this);
}

void Inbox::post(Message m, int source) {
  {
    std::lock_guard lock(_mutex);
    // Each source has one unbounded lane, found again here, so its posts stay in order.
    if (!_posted || _posted->_source != source) {
      auto it = std::find_if(_lanes.begin(), _lanes.end(),
                             [&](const std::shared_ptr<Lane>& l) { return l->_unbounded && l->_source == source; });
      if (it != _lanes.end()) {
        _posted = *it;
      } else {
        _posted.reset(new Lane(*this, source));
        _posted->_unbounded = true;
        _lanes.push_back(_posted);
      }
    }
    _posted->_queue.push_back(std::move(m));
    ++_waiting;
  }
  _ready.notify_all();
  if (_on_send) _on_send();
}

std::size_t Inbox::take(const std::function<bool()>& more, const std::function<void(int, Message&)>& take) {
  std::size_t taken = 0;
  for (;;) {
    std::shared_ptr<Lane> lane;
    Message m;
    {
      std::lock_guard lock(_mutex);
      if (_waiting == 0) break;
      // The next lane with something waiting; lanes closed and emptied go on the way.
      for (std::size_t looked = 0; !lane && looked <= _lanes.size() && !_lanes.empty(); ++looked) {
        if (_next >= _lanes.size()) _next = 0;
        Lane& l = *_lanes[_next];
        if (!l._queue.empty()) {
          lane = _lanes[_next];
          ++_next;
        } else {
          ++_next;
        }
      }
      if (!lane) break;
      m = std::move(lane->_queue.front());
      lane->_queue.pop_front();
      --_waiting;
      if (lane->_blocked) lane->_room.notify_one();
      // The local shared_ptr keeps the lane alive past drop, since its source is read below.
      if (lane->_closed && lane->_queue.empty()) drop(lane.get());
    }
    take(lane->_source, m);
    ++taken;
    if (!more()) break;
  }
  return taken;
}

bool Inbox::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_mutex);
  // The condition is tested before waiting, so a message already there returns true at once.
  return _ready.wait_for(lock, timeout, [this] { return _waiting > 0; });
}

std::size_t Inbox::size() const {
  std::lock_guard lock(_mutex);
  return _waiting;
}

}  // namespace ingest
