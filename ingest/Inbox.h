// The hand-off from the threads that take records in to the one thread that keeps them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ingest/Message.h"

namespace ingest {

// Every source (a player's reader, a listener, a server's parser) sends through a lane of its own,
// in order; the taker goes round the lanes one message at a time, so that however many sources
// pour in, each gets its turn and none waits behind another's backlog. A lane holds a bounded
// number of messages (the inbox's capacity shared among the lanes open): a sender past it waits,
// and through TCP holds its player back, rather than fill memory.
class Inbox {
 public:
  // Messages that may wait in all lanes together, and at most in one lane.
  static constexpr std::size_t CAPACITY = 8192;
  static constexpr std::size_t LANE_CAPACITY = 1024;
  static constexpr std::size_t MIN_LANE_CAPACITY = 32;

  class Lane {
   public:
    // Waits while the lane is full; once the lane is closed, returns at once and drops `m`.
    void send(Message m);
    // No more messages: the lane goes once it is empty. Nothing waits in send after this.
    void close();
    // What the taker learns of the sender: 0 for the local listener, else the source's own number.
    int source() const { return _source; }

   private:
    friend class Inbox;
    Lane(Inbox& inbox, int source) : _inbox(inbox), _source(source) {}
    Inbox& _inbox;
    const int _source;
    std::deque<Message> _queue;  // under the inbox's lock
    // Its sender waits here while the lane is full: each lane is woken alone when room is made in
    // it, so that a taker going round hundreds of lanes does not wake every sender for each message.
    std::condition_variable _room;
    std::size_t _blocked = 0;  // senders waiting on _room, under the inbox's lock
    bool _closed = false;
    bool _unbounded = false;  // the inbox's own lanes, for post: never full, never closed
  };

  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // A new lane for one source's messages.
  std::shared_ptr<Lane> open_lane(int source = 0);
  // A message of no lane in particular (the inbox's own lane, never full): for listener-wide news.
  void post(Message m, int source = 0);
  // Called after each send, on the sender's thread: lets a taker that waits on something else (an
  // event loop) learn that messages are there. Set it before anything is sent.
  void set_on_send(std::function<void()> on_send) { _on_send = std::move(on_send); }

  // Takes messages round the lanes, one from each in turn, handing each to `take`, for as long as
  // `more()` says so after each (at least one is taken when any is there). Returns how many.
  std::size_t take(const std::function<bool()>& more, const std::function<void(int source, Message&)>& take);
  // Waits at most `timeout` for a message to be there; true when one is.
  bool wait_for(std::chrono::milliseconds timeout);
  // The messages waiting in all lanes.
  std::size_t size() const;

 private:
  std::size_t lane_capacity() const;  // under the lock
  void drop(const Lane* lane);         // under the lock: a lane closed and emptied goes
  // Under the lock: fewer lanes leave more room in each; wakes the senders that may now send.
  void wake_blocked();
  mutable std::mutex _mutex;
  std::condition_variable _ready;
  std::vector<std::shared_ptr<Lane>> _lanes;
  std::shared_ptr<Lane> _posted;
  std::size_t _waiting = 0;  // messages in all lanes
  std::size_t _next = 0;     // the lane whose turn is next
  std::function<void()> _on_send;
};

}  // namespace ingest
