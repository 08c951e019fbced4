// The records the relay holds for profilers that attach later, within a limit of frames or bytes.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tools/server/RelayRecord.h"

namespace relay {

class History {
 public:
  // What may be held: a number of frame records, or bytes of records (as they go on the wire).
  struct Limit {
    enum class Unit { Frames, Bytes };
    Unit unit = Unit::Bytes;
    std::uint64_t value = std::uint64_t(1) << 30;
    std::string text() const;  // as a user writes it: "216000 frames", "512MB"
  };

  // A session holding no more than 1/SHARES of the limit holds only a small part of it; trims
  // also go that much under the limit.
  static constexpr std::uint64_t SHARES = 64;

  explicit History(Limit limit);

  // A size for log lines: "12.5 KB", "3.1 MB".
  static std::string size_text(std::uint64_t bytes);

  // Holds a player's record (records come in arrival order), then drops what goes over the limit.
  // Each session has a fair share: the session holding the most gives up its oldest frames, so
  // one player cannot push the others out; a session keeps at least its newest frame, and the
  // frames dropped hand their method names and stacks on to its first frame still held, so that
  // everything held still resolves. Once every session holds no more than 1/SHARES of the limit,
  // whole ended sessions go, the oldest first.
  void add(const RecordPtr& record);
  // The player's connection has ended: nothing more comes for the session. `ended` (a
  // session-ended record) is held as the session's last record; a session that holds no frame
  // is let go instead, as a late profiler would get nothing from it but a name.
  void end(const RecordPtr& ended);

  // Every record held, in arrival order (per session and across them).
  std::vector<RecordPtr> snapshot() const;

  std::uint64_t frames_held() const { return _frames; }
  std::uint64_t bytes_held() const { return _bytes; }
  std::size_t sessions_held() const { return _sessions.size(); }
  const Limit& limit() const { return _limit; }

 private:
  struct Held {
    std::uint64_t seq;  // arrival order across all sessions
    RecordPtr record;
  };
  struct Session {
    std::int32_t inst_id = 0;
    bool ended = false;
    bool trimmed_logged = false;
    std::string name;
    std::deque<Held> frames;
    // Session-name records and the session-ended record: small, and never dropped while the
    // session is held.
    std::vector<Held> notes;
    std::uint64_t bytes = 0;
    std::uint64_t first_seq() const;  // when its oldest frame arrived: how old the session counts
  };

  bool over() const;
  std::uint64_t measure(const Session& s) const;  // what it holds, in the limit's unit
  void keep_within();
  void drop_session(std::map<std::int32_t, Session>::iterator at);
  // Drops the session's `count` oldest frames and folds their names and stacks into the first
  // frame left (there is always one).
  void drop_oldest_frames(Session& s, std::size_t count);
  std::string describe(const Session& s) const;

  Limit _limit;
  std::map<std::int32_t, Session> _sessions;
  std::uint64_t _next_seq = 0;
  std::uint64_t _frames = 0;
  std::uint64_t _bytes = 0;
};

}  // namespace relay
