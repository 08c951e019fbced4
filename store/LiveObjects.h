// Which of a session's objects are still alive: allocations followed to their deletion by the
// player's object ids, kept small enough for sessions of hours.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "store/ChunkedVector.h"
#include "store/Mix.h"

namespace store {

// Objects are numbered by the order of their allocation in the session (their ordinal), the order
// in which the session stores allocations. While an object lives, a table maps its player id to
// its ordinal (at most 16 bytes an object, slack included); when it dies, the id is forgotten and
// only its lifetime in frames stays behind. Most objects die within a few frames: a lifetime takes
// one byte an allocation. An object still alive 254 frames after its birth (some 4 s) is moved to a
// second list, two bytes for each such object in the order of their ordinals, so that its place
// there is counted rather than stored; the few that live 65,533 frames (some 18 minutes) or longer
// go to a side table. A range's still-alive objects are then its allocations whose death comes after
// the range's last frame. Ordinals are followed up to 2^32 - 2 (some 400 hours of a heavy player);
// later allocations count as alive for good.
class LiveObjects {
 public:
  static constexpr std::uint32_t ALIVE = 0xFFFFFFFFu;

  // -- The append side, in frame order.
  // Frame `frame` allocated `count` objects: they take the next `count` ordinals, in the order the
  // session stores them, and live until remove() says otherwise.
  void add_frame(std::uint32_t frame, std::uint32_t count);
  // Follows allocation `ordinal` (of `frame`) by its player id. Returns false when the id was
  // already alive: the older object is taken as gone, as the player reused its id without saying.
  bool track(std::uint64_t id, std::uint64_t ordinal, std::uint32_t frame);
  // The object `id` was deleted in `frame`; false when no live object has that id.
  bool remove(std::uint64_t id, std::uint32_t frame);
  // The ordinal of the live object `id`, or NONE.
  static constexpr std::uint64_t NONE = ~std::uint64_t(0);
  std::uint64_t ordinal_of(std::uint64_t id) const;

  // -- Queries.
  // The frame in which object `ordinal` (allocated in `birth`) was deleted, ALIVE while it lives.
  std::uint32_t death(std::uint64_t ordinal, std::uint32_t birth) const {
    const std::uint8_t life = _lifetime[ordinal];
    if (life < LONG) return birth + life;
    return life == LIVING ? ALIVE : long_death(long_slot(ordinal), ordinal, birth);
  }
  // The same answers for objects asked in ordinal order, as the range queries walk them: the
  // place of each long life follows from the one before instead of being counted anew.
  class Deaths {
   public:
    explicit Deaths(const LiveObjects& live) : _live(live) {}
    std::uint32_t death(std::uint64_t ordinal, std::uint32_t birth) {
      const std::uint8_t life = _live._lifetime[ordinal];
      if (life != LONG) {
        // Past a byte of another kind the count of long lives before the next ordinal holds.
        _next = ordinal == _next ? ordinal + 1 : UNKNOWN;
        return life == LIVING ? ALIVE : birth + life;
      }
      if (ordinal != _next) _slot = _live.long_slot(ordinal);
      _next = ordinal + 1;
      return _live.long_death(_slot++, ordinal, birth);
    }

   private:
    static constexpr std::uint64_t UNKNOWN = ~std::uint64_t(0);
    const LiveObjects& _live;
    std::uint64_t _next = UNKNOWN;  // the ordinal whose long lives before it _slot counts
    std::size_t _slot = 0;
  };
  struct Update {
    std::uint32_t frame;
    std::uint32_t site;
    std::int64_t size;
  };
  // The latest update of object `ordinal`, if any.
  // The object now has `size` bytes and was allocated at `site` (the player moved it to another
  // stack), from `frame` on.
  void set_update(std::uint64_t ordinal, Update u);
  const Update* update_of(std::uint64_t ordinal) const {
    // One bit an allocation says whether to look: scans over millions stay off the map.
    if (!(_updated[ordinal >> 6] >> (ordinal & 63) & 1)) return nullptr;
    return &_updates.find(ordinal)->second;
  }
  bool has_updates() const { return !_updates.empty(); }
  // Gives every update the site `site(u.site)`: for an append that fills the sites in later.
  template <class F>
  void resolve_update_sites(F&& site) {
    for (auto& [ordinal, u] : _updates) u.site = site(u.site);
  }
  std::uint64_t allocations() const { return _lifetime.size(); }
  // The frame object `ordinal` was allocated in, and the ordinal of that frame's first allocation.
  struct Birth {
    std::uint32_t frame;
    std::uint64_t first;
  };
  Birth birth(std::uint64_t ordinal) const;
  std::uint32_t birth_of(std::uint64_t ordinal) const { return birth(ordinal).frame; }
  std::size_t live_count() const { return _ids.size(); }
  // Bytes of the id table alone (what live objects cost), and of everything held.
  std::size_t table_bytes() const { return _ids.bytes(); }
  std::size_t bytes() const;

 private:
  // Player id to ordinal, open addressing with Robin Hood displacement: no per-entry overhead, so
  // the load factor alone sets the slack (kept between about 0.75 and 0.92). The table keeps each
  // id mixed (one to one): the slot an entry belongs in is then a multiply away, and probing asks
  // it of many entries.
  class IdTable {
   public:
    const std::uint32_t* find(std::uint64_t id) const;
    std::uint32_t* find(std::uint64_t id) {
      return const_cast<std::uint32_t*>(static_cast<const IdTable*>(this)->find(id));
    }
    // Inserts or overwrites; returns the previous ordinal, or NONE.
    std::uint64_t put(std::uint64_t id, std::uint64_t ordinal);
    // Removes the id; returns its ordinal, or NONE.
    std::uint64_t take(std::uint64_t id);
    std::size_t size() const { return _size; }
    std::size_t bytes() const { return _keys.capacity() * sizeof(std::uint64_t) + _vals.capacity() * sizeof(std::uint32_t); }
    static constexpr std::uint64_t NONE = ~std::uint64_t(0);

   private:
    // The id ~0 (which no player id is: see ingest's object_id) alone is kept as ~0, the mark of
    // a free slot.
    static constexpr std::uint64_t EMPTY = ~std::uint64_t(0);
    static std::uint64_t key_of(std::uint64_t id) { return mix(id) ^ (mix(EMPTY) ^ EMPTY); }
    std::size_t home(std::uint64_t key) const;
    std::size_t distance(std::size_t slot) const;
    void resize(std::size_t slots);
    // Places (key, val) from `slot`, `d` slots past its home, moving richer entries on.
    void displace(std::size_t slot, std::size_t d, std::uint64_t key, std::uint32_t val);
    std::vector<std::uint64_t> _keys;  // key_of(id)
    std::vector<std::uint32_t> _vals;  // ordinals
    std::size_t _size = 0;
  };

  // Marks `ordinal` as dead in `frame`.
  void bury(std::uint64_t ordinal, std::uint32_t frame);
  // Moves the objects born SHORT_LIVES or more frames before `frame` and still alive to the list of
  // long lives, in ordinal order.
  void promote(std::uint32_t frame);
  // The place of a promoted `ordinal` in the list of long lives: the promoted ordinals before it.
  std::size_t long_slot(std::uint64_t ordinal) const;
  // The death of promoted `ordinal` at `slot` in the list.
  std::uint32_t long_death(std::size_t slot, std::uint64_t ordinal, std::uint32_t birth) const;

  // A lifetime byte: frames lived (0 .. SHORT_LIVES - 1), LONG (see the list) or LIVING.
  static constexpr std::uint32_t SHORT_LIVES = 0xFE;
  static constexpr std::uint8_t LONG = 0xFE, LIVING = 0xFF;
  // An entry of the list: frames lived, LATE (see the side table) or LONG_LIVING.
  static constexpr std::uint16_t LATE = 0xFFFD, LONG_LIVING = 0xFFFE;
  // The list's places are counted from a directory: the promoted ordinals before each group of
  // 4,096 ordinals, and before each group of 64 within it; then the LONG bytes before the ordinal.
  static constexpr unsigned GROUP_SHIFT = 6, SECTION_SHIFT = 12;
  IdTable _ids;
  ChunkedVector<std::uint8_t, 16> _lifetime;      // per ordinal
  ChunkedVector<std::uint16_t, 14> _long;         // per promoted ordinal, in ordinal order
  ChunkedVector<std::uint32_t, 10> _long_section;  // per 4,096 swept ordinals: promoted before
  ChunkedVector<std::uint16_t, 12> _long_group;    // per 64 swept ordinals: promoted before, in the section
  std::uint64_t _swept = 0;        // ordinals below have been looked at by promote()
  std::size_t _sweep_frame = 0;    // the next place in _frame_of that promote() looks at
  // Per frame that allocated, its number and its first allocation's ordinal (capped at 2^32 - 1,
  // past the last one followed).
  ChunkedVector<std::uint32_t, 12> _frame_of;
  ChunkedVector<std::uint32_t, 12> _first_of;
  IdTable _late;                                // ordinal -> death frame, for LATE
  ChunkedVector<std::uint64_t, 10> _updated;    // a bit per ordinal: has an update
  std::unordered_map<std::uint64_t, Update> _updates;
};

}  // namespace store
