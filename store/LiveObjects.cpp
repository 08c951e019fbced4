#include "store/LiveObjects.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "store/Mix.h"

namespace store {

namespace {

constexpr std::uint64_t MAX_ORDINAL = 0xFFFFFFFEu;
constexpr std::size_t MIN_SLOTS = 64;
// Grown by 15 % when 7/8 full (load 0.76 right after), shrunk when under a third full: the
// table's bytes stay within 12 / 0.76 = 15.8 per live object once it holds a few thousand, and
// probes stay short (a table of steady size spends its life between the two).
constexpr double MAX_LOAD = 0.875, MIN_LOAD = 0.33, GROWTH = 1.15;

}  // namespace

std::size_t LiveObjects::IdTable::home(std::uint64_t key) const {
  // The high half of the product spreads the key over any number of slots, not only powers of two.
  return static_cast<std::size_t>((static_cast<unsigned __int128>(key) * _keys.size()) >> 64);
}

std::size_t LiveObjects::IdTable::distance(std::size_t slot) const {
  std::size_t h = home(_keys[slot]);
  return slot >= h ? slot - h : slot + _keys.size() - h;
}

const std::uint32_t* LiveObjects::IdTable::find(std::uint64_t id) const {
  if (_size == 0) return nullptr;
  const std::size_t n = _keys.size();
  const std::uint64_t key = key_of(id);
  std::size_t slot = home(key);
  for (std::size_t d = 0;; ++d) {
    const std::uint64_t at = _keys[slot];
    if (at == key) return key == EMPTY ? nullptr : &_vals[slot];
    if (at == EMPTY || distance(slot) < d) return nullptr;
    if (++slot == n) slot = 0;
  }
}

void LiveObjects::IdTable::resize(std::size_t slots) {
  std::vector<std::uint64_t> keys(slots, EMPTY);
  std::vector<std::uint32_t> vals(slots, 0);
  keys.swap(_keys);
  vals.swap(_vals);
  _size = 0;
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (keys[k] != EMPTY) displace(home(keys[k]), 0, keys[k], vals[k]);
}

void LiveObjects::IdTable::displace(std::size_t slot, std::size_t d, std::uint64_t key, std::uint32_t val) {
  const std::size_t n = _keys.size();
  // Robin Hood: the entry nearer its home gives way, so no entry ends up far from its own. The
  // first entry to give way is the one the key takes the place of; from there on every entry up
  // to the next free slot moves one slot on, as the entries of a run lie in the order of their
  // homes. So only that first place is searched by distance; the rest is a shift.
  for (;; ++d) {
    if (_keys[slot] == EMPTY) {
      _keys[slot] = key;
      _vals[slot] = val;
      ++_size;
      return;
    }
    if (distance(slot) < d) break;
    if (++slot == n) slot = 0;
  }
  std::size_t free = slot;
  do {
    if (++free == n) free = 0;
  } while (_keys[free] != EMPTY);
  if (free > slot) {
    std::move_backward(_keys.begin() + std::ptrdiff_t(slot), _keys.begin() + std::ptrdiff_t(free),
                       _keys.begin() + std::ptrdiff_t(free) + 1);
    std::move_backward(_vals.begin() + std::ptrdiff_t(slot), _vals.begin() + std::ptrdiff_t(free),
                       _vals.begin() + std::ptrdiff_t(free) + 1);
  } else {
    // The run wraps past the end: its front part moves within [0, free], the last slot's entry
    // to slot 0, then the tail within [slot, n).
    std::move_backward(_keys.begin(), _keys.begin() + std::ptrdiff_t(free), _keys.begin() + std::ptrdiff_t(free) + 1);
    std::move_backward(_vals.begin(), _vals.begin() + std::ptrdiff_t(free), _vals.begin() + std::ptrdiff_t(free) + 1);
    _keys[0] = _keys[n - 1];
    _vals[0] = _vals[n - 1];
    std::move_backward(_keys.begin() + std::ptrdiff_t(slot), _keys.end() - 1, _keys.end());
    std::move_backward(_vals.begin() + std::ptrdiff_t(slot), _vals.end() - 1, _vals.end());
  }
  _keys[slot] = key;
  _vals[slot] = val;
  ++_size;
}

std::uint64_t LiveObjects::IdTable::put(std::uint64_t id, std::uint64_t ordinal) {
  if (_keys.empty() || double(_size + 1) > MAX_LOAD * double(_keys.size()))
    resize(std::max(MIN_SLOTS, static_cast<std::size_t>(double(_keys.size()) * GROWTH) + 1));
  const std::size_t n = _keys.size();
  const std::uint64_t key = key_of(id);
  std::size_t slot = home(key);
  // The id, if there, lies before the first entry nearer its home than the id would be.
  for (std::size_t d = 0;; ++d) {
    if (_keys[slot] == key) {
      std::uint64_t before = _vals[slot];
      _vals[slot] = static_cast<std::uint32_t>(ordinal);
      return before;
    }
    if (_keys[slot] == EMPTY || distance(slot) < d) {
      displace(slot, d, key, static_cast<std::uint32_t>(ordinal));
      return NONE;
    }
    if (++slot == n) slot = 0;
  }
}

std::uint64_t LiveObjects::IdTable::take(std::uint64_t id) {
  if (_size == 0) return NONE;
  const std::size_t n = _keys.size();
  const std::uint64_t key = key_of(id);
  std::size_t slot = home(key);
  for (std::size_t d = 0;; ++d) {
    const std::uint64_t at = _keys[slot];
    if (at == key) {
      if (key == EMPTY) return NONE;
      break;
    }
    if (at == EMPTY || distance(slot) < d) return NONE;
    if (++slot == n) slot = 0;
  }
  const std::uint64_t ordinal = _vals[slot];
  // Backward shift: the entries after it move one nearer their homes; no tombstones stay.
  for (;;) {
    std::size_t next = slot + 1 == n ? 0 : slot + 1;
    if (_keys[next] == EMPTY || distance(next) == 0) break;
    _keys[slot] = _keys[next];
    _vals[slot] = _vals[next];
    slot = next;
  }
  _keys[slot] = EMPTY;
  --_size;
  if (n > MIN_SLOTS && double(_size) < MIN_LOAD * double(n))
    resize(std::max(MIN_SLOTS, static_cast<std::size_t>(double(_size) / 0.8) + 1));
  return ordinal;
}

void LiveObjects::add_frame(std::uint32_t frame, std::uint32_t count) {
  promote(frame);
  if (count == 0) return;
  _frame_of.push_back(frame);
  _first_of.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(_lifetime.size(), MAX_ORDINAL + 1)));
  for (std::uint32_t k = 0; k < count; ++k) _lifetime.push_back(LIVING);
  while (_updated.size() * 64 < _lifetime.size()) _updated.push_back(0);
}

void LiveObjects::promote(std::uint32_t frame) {
  constexpr std::uint64_t GROUP = std::uint64_t(1) << GROUP_SHIFT, SECTION = std::uint64_t(1) << SECTION_SHIFT;
  // Frames come in order: the first frame too young ends the sweep.
  while (_sweep_frame < _frame_of.size() && frame >= _frame_of[_sweep_frame] &&
         frame - _frame_of[_sweep_frame] >= SHORT_LIVES) {
    const std::uint64_t end = std::min<std::uint64_t>(
        _sweep_frame + 1 < _frame_of.size() ? _first_of[_sweep_frame + 1] : _lifetime.size(), MAX_ORDINAL + 1);
    for (; _swept < end; ++_swept) {
      if (_swept % GROUP == 0) {
        if (_swept % SECTION == 0) _long_section.push_back(static_cast<std::uint32_t>(_long.size()));
        _long_group.push_back(static_cast<std::uint16_t>(_long.size() - _long_section.back()));
      }
      if (_lifetime[_swept] == LIVING) {
        _lifetime[_swept] = LONG;
        _long.push_back(LONG_LIVING);
      }
    }
    ++_sweep_frame;
  }
}

std::size_t LiveObjects::long_slot(std::uint64_t ordinal) const {
  constexpr std::uint64_t GROUP = std::uint64_t(1) << GROUP_SHIFT;
  std::size_t slot = std::size_t(_long_section[ordinal >> SECTION_SHIFT]) + _long_group[ordinal >> GROUP_SHIFT];
  // A group lies inside one block of the lifetimes, allocated whole: the words read may reach past
  // the last ordinal stored, and what lies past the asked one is masked off.
  static_assert(decltype(_lifetime)::BLOCK % GROUP == 0);
  const std::uint8_t* group = &_lifetime[ordinal & ~(GROUP - 1)];
  // The LONG bytes before the ordinal in its group, eight at a time: a byte equal to LONG is a
  // zero byte of the word xor LONG's, told without carries between bytes.
  constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full, LONGS = 0x0101010101010101ull * LONG;
  const unsigned n = static_cast<unsigned>(ordinal & (GROUP - 1));
  for (unsigned j = 0; j < n; j += 8) {
    std::uint64_t w;
    std::memcpy(&w, group + j, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const std::uint64_t x = w ^ LONGS;
    std::uint64_t zero = ~(((x & LOW7) + LOW7) | x) & ~LOW7;  // the high bit of each zero byte
    // Of the last word only the bytes before the ordinal, the low ones in memory order.
    if (n - j < 8) zero &= (std::uint64_t(1) << (8 * (n - j))) - 1;
    slot += static_cast<std::size_t>(std::popcount(zero));
  }
  return slot;
}

void LiveObjects::set_update(std::uint64_t ordinal, Update u) {
  _updates[ordinal] = u;
  _updated[ordinal >> 6] |= std::uint64_t(1) << (ordinal & 63);
}

bool LiveObjects::track(std::uint64_t id, std::uint64_t ordinal, std::uint32_t frame) {
  if (ordinal > MAX_ORDINAL) return true;
  std::uint64_t before = _ids.put(id, ordinal);
  if (before == IdTable::NONE) return true;
  bury(before, frame);
  return false;
}

bool LiveObjects::remove(std::uint64_t id, std::uint32_t frame) {
  std::uint64_t ordinal = _ids.take(id);
  if (ordinal == IdTable::NONE) return false;
  bury(ordinal, frame);
  return true;
}

std::uint64_t LiveObjects::ordinal_of(std::uint64_t id) const {
  const std::uint32_t* ordinal = _ids.find(id);
  return ordinal ? *ordinal : NONE;
}

LiveObjects::Birth LiveObjects::birth(std::uint64_t ordinal) const {
  // The last frame whose first ordinal is at or before this one. Objects mostly die young: look
  // back from the end in windows growing fourfold, then search the one it is in; an object of
  // any age costs a few steps more than the logarithm of its age in frames.
  std::size_t lo = 0, hi = _first_of.size();
  // Most die within a few frames: those frames are looked at one by one, from the last.
  for (const std::size_t near = hi > 8 ? hi - 8 : 0; hi > near; --hi)
    if (_first_of[hi - 1] <= ordinal) return {_frame_of[hi - 1], _first_of[hi - 1]};
  for (std::size_t back = 64; back < hi; back *= 4) {
    if (_first_of[hi - back] <= ordinal) {
      lo = hi - back;
      break;
    }
    hi -= back;
  }
  while (hi - lo > 1) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (_first_of[mid] <= ordinal) lo = mid;
    else hi = mid;
  }
  return {_frame_of[lo], _first_of[lo]};
}

void LiveObjects::bury(std::uint64_t ordinal, std::uint32_t frame) {
  // Every object born SHORT_LIVES frames or more before `frame` is promoted by now: one that is
  // not has lived fewer, and its byte holds its lifetime.
  promote(frame);
  std::uint32_t birth = birth_of(ordinal);
  std::uint32_t lived = frame >= birth ? frame - birth : 0;
  std::uint8_t& life = _lifetime[ordinal];
  if (life != LONG) {
    life = static_cast<std::uint8_t>(std::min(lived, SHORT_LIVES - 1));
    return;
  }
  std::uint16_t& entry = _long[long_slot(ordinal)];
  if (lived < LATE) {
    entry = static_cast<std::uint16_t>(lived);
  } else {
    entry = LATE;
    _late.put(ordinal, frame);
  }
}

std::uint32_t LiveObjects::long_death(std::size_t slot, std::uint64_t ordinal, std::uint32_t birth) const {
  const std::uint16_t lived = _long[slot];
  if (lived == LONG_LIVING) return ALIVE;
  if (lived == LATE) return *_late.find(ordinal);
  return birth + lived;
}

std::size_t LiveObjects::bytes() const {
  // The update map: a node (key, value, next pointer, hash) and a bucket pointer an entry.
  return sizeof(*this) + _ids.bytes() + _lifetime.bytes() + _long.bytes() + _long_section.bytes() +
         _long_group.bytes() + _frame_of.bytes() + _first_of.bytes() + _late.bytes() + _updated.bytes() +
         _updates.size() * 64;
}

}  // namespace store
