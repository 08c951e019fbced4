#include "tools/server/History.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <queue>

#include "sys/Log.h"
#include "tools/server/RecordText.h"

namespace relay {
namespace {

// Appends the items of one array member of `record` to `out`, comma-separated.
bool append_items(std::string_view record, std::string_view key, std::string& out) {
  auto value = RecordText::member(record, key);
  if (!value) return true;  // no such member: nothing to hand on
  auto items = RecordText::array_items(*value);
  if (!items) return false;
  if (items->empty()) return true;
  if (!out.empty()) out.push_back(',');
  out.append(*items);
  return true;
}

}  // namespace

std::string History::size_text(std::uint64_t bytes) {
  char buf[32];
  if (bytes < (1u << 20)) std::snprintf(buf, sizeof buf, "%.1f KB", double(bytes) / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / (1024.0 * 1024.0));
  return buf;
}

std::string History::Limit::text() const {
  if (unit == Unit::Frames) return std::to_string(value) + (value == 1 ? " frame" : " frames");
  const std::pair<std::uint64_t, const char*> units[] = {{1ull << 30, "GB"}, {1ull << 20, "MB"}, {1ull << 10, "KB"}};
  for (auto [size, name] : units)
    if (value % size == 0) return std::to_string(value / size) + name;
  return std::to_string(value) + " bytes";
}

std::uint64_t History::Session::first_seq() const {
  // The notes stay while the session is held: its age is that of its oldest frame.
  if (!frames.empty()) return frames.front().seq;
  return notes.empty() ? std::numeric_limits<std::uint64_t>::max() : notes.front().seq;
}

History::History(Limit limit) : _limit(limit) {}

void History::add(const RecordPtr& record) {
  Session& s = _sessions[record->inst_id];
  s.inst_id = record->inst_id;
  Held held{_next_seq++, record};
  s.bytes += record->wire_size();
  _bytes += record->wire_size();
  if (record->kind == RelayRecord::Kind::SessionName) {
    s.name = record->name;
    s.notes.push_back(std::move(held));
  } else {
    s.frames.push_back(std::move(held));
    ++_frames;
  }
  if (over()) keep_within();
}

void History::end(const RecordPtr& ended) {
  auto it = _sessions.find(ended->inst_id);
  if (it == _sessions.end() || it->second.ended) return;
  Session& s = it->second;
  if (s.frames.empty()) {
    drop_session(it);
    return;
  }
  s.ended = true;
  s.notes.push_back(Held{_next_seq++, ended});
  s.bytes += ended->wire_size();
  _bytes += ended->wire_size();
  if (over()) keep_within();
}

bool History::over() const {
  return _limit.unit == Limit::Unit::Frames ? _frames > _limit.value : _bytes > _limit.value;
}

std::string History::describe(const Session& s) const {
  std::string d = "session " + std::to_string(s.inst_id);
  if (!s.name.empty()) d += " (" + s.name + ")";
  return d;
}

std::uint64_t History::measure(const Session& s) const {
  return _limit.unit == Limit::Unit::Frames ? s.frames.size() : s.bytes;
}

void History::keep_within() {
  // Room is shared by the sessions held: the one holding the most gives up its oldest frames
  // first, so a busy player cannot push the others' records out; a session within its share of
  // the limit keeps all it has. Only when every session holds a small part (many of them) do
  // whole ended sessions go, the oldest first. Each trim takes a little more than the excess,
  // so that names and stacks are folded into a first frame once in a while, not at every frame.
  const std::uint64_t small = _limit.value / SHARES;
  const std::uint64_t slack = std::max<std::uint64_t>(1, _limit.value / SHARES);
  while (over()) {
    Session* largest = nullptr;
    for (auto& [id, s] : _sessions) {
      if (s.frames.size() < 2) continue;
      if (!largest || measure(s) > measure(*largest) ||
          (measure(s) == measure(*largest) &&
           (s.ended > largest->ended || (s.ended == largest->ended && s.first_seq() < largest->first_seq()))))
        largest = &s;
    }
    if (!largest || measure(*largest) <= small) {
      auto victim = _sessions.end();
      for (auto it = _sessions.begin(); it != _sessions.end(); ++it)
        if (it->second.ended && (victim == _sessions.end() || it->second.first_seq() < victim->second.first_seq()))
          victim = it;
      if (victim != _sessions.end()) {
        const Session& s = victim->second;
        sys::log("Dropped " + describe(s) + ", ended: " + std::to_string(s.frames.size()) + " frames, " +
                 History::size_text(s.bytes) + ", to keep within " + _limit.text());
        drop_session(victim);
        continue;
      }
      // What is left is each live session's newest frame (and notes): nothing more can go.
      if (!largest) break;
    }

    Session& s = *largest;
    const std::uint64_t excess = (_limit.unit == Limit::Unit::Frames ? _frames : _bytes) - _limit.value;
    std::uint64_t want = excess + slack;
    std::size_t count = 0;
    if (_limit.unit == Limit::Unit::Frames) {
      count = std::size_t(std::min<std::uint64_t>(want, s.frames.size() - 1));
    } else {
      for (std::uint64_t bytes = 0; count + 1 < s.frames.size() && bytes < want; ++count)
        bytes += s.frames[count].record->wire_size();
    }
    if (!s.trimmed_logged) {
      s.trimmed_logged = true;
      sys::log(std::string(s.ended ? "Ended " : "Live ") + describe(s) + " holds the most of " + _limit.text() +
               ": its oldest frames are dropped from now on, their method names and stacks folded into the "
               "first frame still held");
    }
    // The names and stacks handed on stay held: with a size limit, that may leave it still over.
    drop_oldest_frames(s, count);
  }
}

void History::drop_session(std::map<std::int32_t, Session>::iterator at) {
  _frames -= at->second.frames.size();
  _bytes -= at->second.bytes;
  _sessions.erase(at);
}

void History::drop_oldest_frames(Session& s, std::size_t count) {
  if (count == 0 || count >= s.frames.size()) return;
  std::string strings, maps;
  bool readable = true;
  for (std::size_t k = 0; k < count; ++k) {
    const RelayRecord& r = *s.frames.front().record;
    readable = append_items(r.text, "push_stack_strings", strings) && readable;
    readable = append_items(r.text, "push_stack_maps", maps) && readable;
    s.bytes -= r.wire_size();
    _bytes -= r.wire_size();
    --_frames;
    s.frames.pop_front();
  }
  if (!readable) sys::log("Some frames dropped from " + describe(s) + " had unreadable method names or stacks");
  if (strings.empty() && maps.empty()) return;
  Held& first = s.frames.front();
  auto text = RecordText::with_stacks_first(first.record->text, strings, maps);
  if (!text) {
    sys::log("Could not fold method names and stacks into the first frame held of " + describe(s));
    return;
  }
  RecordPtr folded = RelayRecord::with_text(*first.record, std::move(*text));
  s.bytes += folded->wire_size() - first.record->wire_size();
  _bytes += folded->wire_size() - first.record->wire_size();
  first.record = std::move(folded);
}

std::vector<RecordPtr> History::snapshot() const {
  // Each session's frames and its notes are each in arrival order: merge them all by sequence.
  struct Cursor {
    std::uint64_t seq;  // of the next record
    const std::deque<Held>* frames;
    std::size_t next;
    const std::vector<Held>* notes;
    std::size_t next_note;
  };
  std::vector<RecordPtr> out;
  out.reserve(std::size_t(_frames) + _sessions.size());
  auto later = [](const Cursor& a, const Cursor& b) { return a.seq > b.seq; };
  std::priority_queue<Cursor, std::vector<Cursor>, decltype(later)> queue(later);
  auto head_seq = [](const Cursor& c) {
    std::uint64_t seq = std::numeric_limits<std::uint64_t>::max();
    if (c.next < c.frames->size()) seq = (*c.frames)[c.next].seq;
    if (c.next_note < c.notes->size() && (*c.notes)[c.next_note].seq < seq) seq = (*c.notes)[c.next_note].seq;
    return seq;
  };
  for (const auto& [id, s] : _sessions) {
    Cursor c{0, &s.frames, 0, &s.notes, 0};
    c.seq = head_seq(c);
    if (c.seq != std::numeric_limits<std::uint64_t>::max()) queue.push(c);
  }
  while (!queue.empty()) {
    Cursor c = queue.top();
    queue.pop();
    if (c.next < c.frames->size() && (*c.frames)[c.next].seq == c.seq) {
      out.push_back((*c.frames)[c.next++].record);
    } else {
      out.push_back((*c.notes)[c.next_note++].record);
    }
    c.seq = head_seq(c);
    if (c.seq != std::numeric_limits<std::uint64_t>::max()) queue.push(c);
  }
  return out;
}

}  // namespace relay
