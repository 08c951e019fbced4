/*
 * Sums a session's allocations by type and call stack, and follows the live bytes of each type
 * over time. The two range queries differ only in which allocations they count: both fill one
 * tally per allocation site, indexed by site id, and pass it to a shared step that builds and
 * sorts the type rows. The growth query instead records changes at bucket boundaries and adds them
 * up into one series per type.
 */
#include "store/AllocTree.h"

#include <algorithm>

#include "store/FLMSession.h"

namespace store {

AllocTree AllocTree::of(const FLMSession& s, FrameRange r) {
  // One tally per site of the session; sites are few (types times stacks), allocations many.
  std::vector<Stack> sites(s.alloc_site_count());
  s.for_each_alloc(r, [&](std::uint32_t site, std::int64_t size) {
    sites[site].size += size;
    sites[site].num += 1;
  });
  return grouped(s, sites);
}

AllocTree AllocTree::alive(const FLMSession& s, FrameRange r) {
  std::vector<Stack> sites(s.alloc_site_count());
  LiveObjects::Deaths deaths(s.live_objects());
  s.for_each_object(r, r.last, [&](std::size_t k, std::uint64_t ordinal, std::uint32_t site, std::int64_t size) {
    std::uint32_t death = deaths.death(ordinal, static_cast<std::uint32_t>(k));
    // An object that dies in the range's last frame is left out: for frames 10 to 20, a death at
    // 20 drops it and a death at 21 keeps it.
    if (death != LiveObjects::ALIVE && death <= r.last) return;
    sites[site].size += size;
    sites[site].num += 1;
  });
  return grouped(s, sites);
}

// Expects one tally per site id of the session; a site without allocations makes no row, so a type
// appears only if one of its sites counted something.
AllocTree AllocTree::grouped(const FLMSession& s, const std::vector<Stack>& sites) {
  AllocTree tree;
  for (const Stack& st : sites) {
    tree.total_size += st.size;
    tree.total_num += st.num;
  }
  // Maps a type id to its place in tree.types, -1 until the type's first used site adds the row.
  std::vector<std::int32_t> type_row(s.alloc_type_count(), -1);
  for (std::uint32_t i = 0; i < sites.size(); ++i) {
    if (sites[i].num == 0) continue;
    const AllocSite& site = s.alloc_site(i);
    std::int32_t& row = type_row[site.type];
    if (row < 0) {
      row = static_cast<std::int32_t>(tree.types.size());
      tree.types.push_back(Type{site.type, 0, 0, {}});
    }
    // Taken after the push_back above, which can move the rows.
    Type& t = tree.types[static_cast<std::size_t>(row)];
    Stack st = sites[i];
    st.stackid = site.stackid;
    t.size += st.size;
    t.num += st.num;
    t.stacks.push_back(st);
  }
  auto innermost = [&](std::int64_t stackid) -> std::string_view {
    // Stack ids count from 1. An id outside the map gets an empty name, which sorts first among
    // stacks of equal size.
    if (stackid < 1 || static_cast<std::uint64_t>(stackid) > s.stack_map_count()) return {};
    CallPathTree::Node n = s.stack_node(static_cast<std::size_t>(stackid - 1));
    return n == CallPathTree::ROOT ? std::string_view() : s.method_name(s.paths().method(n));
  };
  for (Type& t : tree.types)
    std::sort(t.stacks.begin(), t.stacks.end(), [&](const Stack& a, const Stack& b) {
      if (a.size != b.size) return a.size > b.size;
      std::string_view na = innermost(a.stackid), nb = innermost(b.stackid);
      if (na != nb) return na < nb;
      return a.stackid < b.stackid;
    });
  std::sort(tree.types.begin(), tree.types.end(), [&](const Type& a, const Type& b) {
    if (a.size != b.size) return a.size > b.size;
    return s.alloc_type(a.type) < s.alloc_type(b.type);
  });
  return tree;
}

}  // namespace store

namespace store {

LiveGrowth LiveGrowth::of(const FLMSession& s, std::size_t bucket_frames, std::size_t top) {
  LiveGrowth g;
  g.bucket_frames = std::max<std::size_t>(1, bucket_frames);
  const std::size_t frames = s.frame_count();
  if (frames == 0) return g;
  // Rounds up, so 10 frames in buckets of 4 make 3 buckets, the last one short.
  const std::size_t buckets = (frames + g.bucket_frames - 1) / g.bucket_frames;
  const std::uint32_t types = static_cast<std::uint32_t>(s.alloc_type_count());
  // Per type, the change of its live bytes in each bucket: an object counts from its allocation's
  // bucket up to the bucket before its deletion's, so that the figure of a bucket is what lived
  // at its last frame.
  std::vector<std::vector<std::int64_t>> change(types, std::vector<std::int64_t>(buckets + 1, 0));
  const LiveObjects& live = s.live_objects();
  LiveObjects::Deaths deaths(live);
  const std::size_t last = frames - 1;
  s.for_each_object(FrameRange{0, last}, 0, [&](std::size_t k, std::uint64_t ordinal, std::uint32_t site,
                                                std::int64_t size) {
    const std::uint32_t type = s.alloc_site(site).type;
    std::uint32_t death = deaths.death(ordinal, static_cast<std::uint32_t>(k));
    std::size_t born = k / g.bucket_frames;
    // A survivor's removal goes into the extra slot past the last bucket, which the summing below
    // never reads.
    std::size_t gone = death == LiveObjects::ALIVE ? buckets : std::size_t(death) / g.bucket_frames;
    const LiveObjects::Update* u = live.has_updates() ? live.update_of(ordinal) : nullptr;
    // An update in the bucket of the death or later changes no bucket's closing figure, so the
    // plain case below covers it.
    if (u && u->frame / g.bucket_frames < gone) {
      // From the update on the object has its new size, under the type it always had.
      std::size_t moved = std::max(born, std::size_t(u->frame) / g.bucket_frames);
      // Born in bucket 1 with 100 bytes, updated to 160 in bucket 3 and gone in 5: +100, +60 and
      // -160 sum to 100, 100, 160, 160, 0 for buckets 1 to 5.
      change[type][born] += size;
      change[type][moved] += u->size - size;
      change[type][gone] -= u->size;
      return;
    }
    change[type][born] += size;
    change[type][gone] -= size;
  });
  std::vector<TypeSeries> all;
  for (std::uint32_t t = 0; t < types; ++t) {
    TypeSeries series{t, {}, 0, 0};
    series.bytes.resize(buckets);
    std::int64_t running = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
      running += change[t][b];
      series.bytes[b] = running;
      series.peak = std::max(series.peak, running);
    }
    series.last = running;
    // Drops types with no live bytes at any bucket's end, such as those whose objects all die in
    // the bucket they were born in.
    if (series.peak > 0) all.push_back(std::move(series));
  }
  std::sort(all.begin(), all.end(), [&](const TypeSeries& a, const TypeSeries& b) {
    if (a.last != b.last) return a.last > b.last;
    if (a.peak != b.peak) return a.peak > b.peak;
    return s.alloc_type(a.type) < s.alloc_type(b.type);
  });
  if (all.size() > top) all.resize(top);
  g.types = std::move(all);
  return g;
}

}  // namespace store
