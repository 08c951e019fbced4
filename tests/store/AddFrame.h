// Frames for store tests, written as the records a reader emits: an id, a 5 us frame, and
// whatever members `more` adds (samples, allocations, spans...).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "ingest/RecordParser.h"
#include "store/FLMSession.h"

inline void add_frame(store::FLMSession& s, int id, const std::string& more) {
  static ingest::RecordParser parser;
  std::string json = R"({"id":)" + std::to_string(id) +
                     R"(,"inst_id":0,"offset":0,"duration":{"total":5},"cpu":0.5,"mem":{})" +
                     (more.empty() ? "" : "," + more) + "}";
  ingest::Record r;
  std::string error;
  ASSERT_TRUE(parser.parse(json, r, &error)) << error;
  s.receive_frame_data(r);
}
