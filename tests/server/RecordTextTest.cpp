// Reading and rewriting records' top-level members without a JSON document.
#include "tools/server/RecordText.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tools/server/RelayRecord.h"

using relay::RecordText;
using relay::RelayRecord;

TEST(RecordText, MembersAreFoundOnlyAtTheTopLevel) {
  // Keys and brackets inside strings and nested values must not confuse the scan.
  const std::string record =
      R"({"samples":[{"inst_id":9,"t":"]}\"inst_id\":8"}], "alloc" : {"x":[1,[2]]},"inst_id" : 4 ,"id":7})";
  // Both decoys come before the real member: a nested inst_id of 9, and an escaped one of 8 inside
  // a string. The real value is written as " 4 " but returned as "4", so the padding around a
  // value is not part of it.
  EXPECT_EQ(RecordText::member(record, "inst_id"), "4");
  EXPECT_EQ(RecordText::member(record, "id"), "7");
  EXPECT_EQ(RecordText::member(record, "alloc"), R"({"x":[1,[2]]})");
  EXPECT_FALSE(RecordText::member(record, "t"));
  // A key read before the fault does not count: {"a":[1}]} has its "a", but its brackets close in
  // the wrong order, so nothing is returned. "[1]" is valid JSON but not an object.
  for (const char* broken : {"", "[1]", R"({"a":[1})", R"({"a":"x)", R"({"b":1,})", R"({"a" 1})", R"({"a":[1}]})"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(RecordText::member(broken, "a"));
  }
}

TEST(RecordText, StacksGoAheadOfTheRecordsOwn) {
  // strings and maps are bare elements without the outer brackets: "a" put ahead of ["c"] gives
  // ["a","c"]. The order matters because an allocation's stackid is a position among all the maps
  // a session has received.
  struct Case {
    const char* record;
    const char* strings;
    const char* maps;
    const char* want_strings;  // the arrays in the result
    const char* want_maps;
  };
  // A null, empty or absent array takes just the given elements, with no stray comma, and an
  // absent one is added even when nothing is given for it, as the "[]" of the last case shows. The
  // third case has the members in the other order, padding inside the brackets and a bracket
  // within a string.
  const Case cases[] = {
      {R"({"id":1,"push_stack_strings":null,"push_stack_maps":null,"samples":null})", R"("a","b")", "[1],[2]",
       R"(["a","b"])", "[[1],[2]]"},
      {R"({"id":1,"push_stack_strings":["c"],"push_stack_maps":[[3]]})", R"("a")", "[1]", R"(["a","c"])", "[[1],[3]]"},
      {R"({"push_stack_maps":[ [3] ],"id":1,"push_stack_strings":[ "c]" ]})", R"("a")", "", R"(["a","c]"])", "[[3]]"},
      {R"({"id":1,"push_stack_strings":[],"push_stack_maps":[]})", "", "[1]", "[]", "[[1]]"},
      {R"({"id":1})", R"("a")", "[1]", R"(["a"])", "[[1]]"},
      {R"({})", R"("a")", "", R"(["a"])", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto out = RecordText::with_stacks_first(c.record, c.strings, c.maps);
    ASSERT_TRUE(out);
    rapidjson::Document d;
    d.Parse(out->c_str());
    // A full parser checks the whole record, since the comparisons below look only at single
    // members.
    ASSERT_FALSE(d.HasParseError()) << *out;
    EXPECT_EQ(*RecordText::member(*out, "push_stack_strings"), c.want_strings);
    EXPECT_EQ(*RecordText::member(*out, "push_stack_maps"), c.want_maps);
    if (RecordText::member(c.record, "id")) {
      EXPECT_EQ(RecordText::member(*out, "id"), "1");
    }
  }
  // A member that is neither null nor an array, or an array left open, gives no result at all.
  EXPECT_FALSE(RecordText::with_stacks_first(R"({"push_stack_strings":5})", "\"a\"", ""));
  EXPECT_FALSE(RecordText::with_stacks_first(R"({"push_stack_strings":[)", "\"a\"", ""));
}

TEST(RelayRecord, KindAndSessionFromTheText) {
  auto f = RelayRecord::make(R"({"id":0,"inst_id":12,"samples":null})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->inst_id, 12);
  EXPECT_EQ(f->kind, RelayRecord::Kind::Frame);
  const std::uint32_t n = std::uint32_t(f->text.size());
  // The length goes lowest byte first, as the profiler client reads it: this text of 36 bytes
  // gives 36, 0, 0, 0.
  EXPECT_EQ(f->length[0] | f->length[1] << 8 | f->length[2] << 16 | f->length[3] << 24, int(n));

  auto s = RelayRecord::make(R"({"session_name":"Game \"2\".swf","inst_id":3})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, RelayRecord::Kind::SessionName);
  EXPECT_EQ(s->inst_id, 3);
  // The name keeps its escapes as they stand in the record.
  EXPECT_EQ(s->name, R"(Game \"2\".swf)");

  // The session must be a whole, unquoted number in a complete object; the last text has a good
  // number but no closing brace.
  for (const char* bad : {R"({"id":0})", R"({"inst_id":"3"})", R"({"inst_id":3.5})", "not json", R"({"inst_id":3)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(RelayRecord::make(bad));
  }
}

// The relay's own records: the end of a session, and the notice before it closes a profiler, whose
// reason stays one JSON string whatever it holds.
TEST(RelayRecord, TheRelaysOwnRecords) {
  // The last argument is a count of frames, not the last id: ids 0 to 299 make 300.
  auto e = RelayRecord::session_ended(7, 300);
  EXPECT_EQ(e->kind, RelayRecord::Kind::SessionEnded);
  EXPECT_EQ(e->inst_id, 7);
  EXPECT_EQ(e->text, R"({"session_ended":true,"inst_id":7,"frames":300})");
  EXPECT_EQ(e->wire_size(), 4 + e->text.size());

  const std::pair<const char*, const char*> notices[] = {
      {"the server is shutting down", R"({"server_closing":"the server is shutting down"})"},
      {"a \"quoted\" \\ path", R"({"server_closing":"a \"quoted\" \\ path"})"},
      {"two\nlines\t", R"({"server_closing":"two\u000alines\u0009"})"},
  };
  for (const auto& [reason, text] : notices) {
    SCOPED_TRACE(reason);
    auto n = RelayRecord::server_closing(reason);
    EXPECT_EQ(n->kind, RelayRecord::Kind::ServerClosing);
    EXPECT_EQ(n->text, text);
    const std::uint32_t size = std::uint32_t(n->text.size());
    // The prefix counts the escaped text, which can be longer than the reason passed in.
    EXPECT_EQ(n->length[0] | n->length[1] << 8 | n->length[2] << 16 | n->length[3] << 24, int(size));
  }
}
