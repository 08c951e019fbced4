// Helpers for the relay's tests: real records from the synthetic player, and what a profiler resolves from them.
#pragma once
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ingest/FLMReader.h"
#include "store/FLMSession.h"
#include "ingest/RecordParser.h"
#include "sys/MemorySource.h"
#include "tools/feed/StreamGenerator.h"
#include "tools/server/RecordText.h"

namespace relay_testing {

// The records a reader makes of one generated stream (its session name first).
inline std::vector<std::string> player_records(const feed::FeedProfile& profile, std::uint64_t seed, int frames,
                                               std::int32_t inst_id) {
  std::vector<std::uint8_t> bytes = feed::StreamGenerator::generate(profile, seed, frames);
  sys::MemorySource source(bytes);
  std::vector<std::string> out;
  ingest::FLMReader reader(source, inst_id, [&](std::string&& r) { out.push_back(std::move(r)); });
  reader.run();
  return out;
}

// Sessions as the profiler builds them from the players' records (the relay's own records, the
// end of a session and its closing notice, add no frame), by session key.
inline std::map<std::string, std::unique_ptr<store::FLMSession>> sessions_of(const std::vector<std::string>& records) {
  std::map<std::string, std::unique_ptr<store::FLMSession>> out;
  ingest::RecordParser parser;
  ingest::Record record;
  for (const auto& text : records) {
    if (relay::RecordText::member(text, "session_ended") || relay::RecordText::member(text, "server_closing")) continue;
    if (!parser.parse(text, record)) continue;
    auto& s = out[record.inst_key];
    if (!s) s = std::make_unique<store::FLMSession>(record.inst_key);
    s->receive_frame_data(record);
  }
  return out;
}

// What frame k of a session says by name: each sample as its ticks and method names (innermost
// first), each allocation as its size, type and the names of its stack; sorted. A name the
// session cannot resolve shows as "?".
inline std::vector<std::string> resolved(const store::FLMSession& s, std::size_t k) {
  auto names = [&](const std::vector<std::int32_t>& ids) {
    std::string out;
    for (auto id : ids) {
      std::string_view n = s.method_name(id);
      out += (n.empty() ? std::string("?") : std::string(n)) + "<";
    }
    return out;
  };
  std::vector<std::string> out;
  s.for_each_sample({k, k}, [&](store::CallPathTree::Node node, std::int64_t ticks) {
    out.push_back("sample " + std::to_string(ticks) + " " + names(s.paths().stack_innermost_first(node)));
  });
  s.for_each_alloc({k, k}, [&](std::uint32_t site, std::int64_t size) {
    const store::AllocSite& a = s.alloc_site(site);
    std::string stack = "?";
    if (a.stackid >= 1 && std::size_t(a.stackid) <= s.stack_map_count()) stack = names(s.stack_map(std::size_t(a.stackid - 1)));
    out.push_back("alloc " + std::to_string(size) + " " + s.alloc_type(a.type) + " " + stack);
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace relay_testing
