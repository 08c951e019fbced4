// Sample and allocation payloads are written to the frame record as JSON straight from the
// stream's bytes. Whatever form a payload takes, the text must be what decoding it and writing
// the decoded value gives, however the bytes arrive.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ingest/FLMReader.h"
#include "tools/feed/Amf3Writer.h"

using namespace testing_support;

namespace {

const std::vector<std::string> VALUE = {"name", "value"};
const std::vector<std::string> VALUE_FIRST = {"value", "name"};
const std::vector<std::string> VALUE_MID = {"name", "value", "note"};
const std::vector<std::string> NEW_OBJECT = {"time", "id", "size", "stackid", "type"};

Bytes payload_stream() {
  feed::Amf3Writer w;
  auto message = [&](const char* name) {
    w.begin_object(".value", VALUE);
    w.write_string(name);
  };
  auto new_object = [&](std::int64_t id, double size, std::int64_t stack, const char* type) {
    w.begin_object("", NEW_OBJECT);
    w.write_int(100 + id);
    w.write_int(id);
    w.write_double(size);
    w.write_int(stack);
    w.write_string(type);
  };
  // Object 0 is this message, object 1 its payload, whose traits arrive inline.
  message(".memory.newObject");
  new_object(1, 1e6, 0, "[class String]");
  // The same traits by reference; texts that need escaping or are not ASCII.
  message(".memory.newObject");
  new_object(2, 48, -5, "a\"b\\c");
  message(".memory.newObject");
  new_object(3, 0.5, 7, "caf\xC3\xA9 \xFF");
  message(".memory.newObject");
  new_object(4, -0.0, 2, "[class String]");
  // A reference to an earlier payload, decoded again from its bytes.
  message(".memory.newObject");
  w.write_object_reference(feed::Amf3Writer::OBJECT_MARKER, 1);
  // Dynamic members, arrays, vectors, dates, byte arrays, nesting.
  message(".memory.updateObject");
  w.begin_object("Upd", {"id", "inner"}, true);
  w.write_int(9);
  w.begin_object("", {"a", "b"});
  w.write_vector_uint({1, 4294967295u});
  w.write_vector_double({1.5, std::nan(""), 1e300});
  w.write_member_name("list");
  w.begin_array(3);
  w.write_bool(true);
  w.write_null();
  w.write_vector_int({-3, 0});
  w.write_member_name("when");
  w.write_date(86400000.0);
  w.write_member_name("raw");
  w.write_byte_array({0, 255});
  w.write_member_name("id");  // repeated: the last one wins
  w.write_int(10);
  w.end_dynamic_members();
  message(".memory.deleteObject");
  w.begin_object("", {"time", "id"});
  w.write_undefined();
  w.write_int(-268435456);
  message(".sampler.sample");
  w.begin_object("", {"time", "numticks", "callstack"});
  w.write_int(5);
  w.write_double(3);
  w.write_vector_uint({3, 2, 1});
  message(".sampler.sample");
  w.begin_object("", {"time", "numticks", "callstack"});
  w.write_int(6);
  w.write_int(1);
  w.write_vector_uint({});
  // A member after the value: when the message arrives in pieces, the value is read again.
  w.begin_object(".valueMid", VALUE_MID);
  w.write_string(".memory.newObject");
  new_object(5, 16, 1, "[class String]");
  w.write_string("a note that comes after the value");
  // The value before the name: nothing to go by, so it is decoded as usual.
  w.begin_object(".valueFirst", VALUE_FIRST);
  w.write_string("x");
  w.write_string(".sampler.sample");
  // Payloads that are not passed through.
  message(".memory.stackIdMap");
  w.write_vector_uint({1, 1});
  message(".mem.used");
  w.write_int(12);
  w.begin_object(".time", {"name", "delta"});
  w.write_string(".enter");
  w.write_int(16);
  return w.take_bytes();
}

std::vector<std::string> records_of(const Bytes& stream, std::size_t piece, bool pass_payloads) {
  MemorySource src(stream, piece);
  std::vector<std::string> out;
  ingest::FLMReader reader(src, 0, [&](std::string&& s) { out.push_back(std::move(s)); }, pass_payloads);
  EXPECT_EQ(reader.run(), ingest::FLMReader::End::Closed);
  return out;
}

// The fast way gives the plain way's records whether the bytes come whole, one at a time or in
// sevens (a value cut anywhere).
void expect_passed_as_decoded(const Bytes& stream, const std::vector<std::string>& want) {
  for (std::size_t piece : {std::size_t(1) << 20, std::size_t(1), std::size_t(7)})
    EXPECT_EQ(records_of(stream, piece, true), want) << "in pieces of " << piece;
}

}  // namespace

TEST(PassThrough, RecordsEqualThoseOfDecodedPayloadsHoweverTheBytesArrive) {
  Bytes stream = payload_stream();
  // The plain way: every payload decoded, then written.
  std::vector<std::string> want = records_of(stream, std::size_t(1) << 20, false);
  ASSERT_EQ(want.size(), 1u);
  EXPECT_NE(want[0].find(R"("type":"a\"b\\c")"), std::string::npos) << want[0];
  EXPECT_NE(want[0].find(R"("samples":[{"time":5,"numticks":3,"callstack":[3,2,1]})"), std::string::npos) << want[0];
  expect_passed_as_decoded(stream, want);
}

namespace {

// Messages as anonymous dynamic objects, their members by name, and payloads of the same kind.
Bytes dynamic_stream() {
  feed::Amf3Writer w;
  auto message = [&](const char* name) {
    w.begin_object("", {}, true);
    w.write_member_name("name");
    w.write_string(name);
    w.write_member_name("value");
  };
  auto members = [&](std::initializer_list<std::pair<const char*, std::int64_t>> list) {
    for (auto& [key, value] : list) {
      w.write_member_name(key);
      w.write_int(value);
    }
  };
  // The value last: handed to the record as it is read.
  message(".memory.newObject");
  const auto first = static_cast<std::uint32_t>(w.object_count());
  w.begin_object("", {}, true);
  members({{"time", 1}, {"id", 2}});
  w.write_member_name("type");
  w.write_string("[class String]");
  w.end_dynamic_members();
  w.end_dynamic_members();
  // A payload naming a member twice: the later replaces the earlier where it stands. What comes
  // after the repeat (a new text, new traits, a new object) must still reach the tables, as a
  // later message refers to them.
  message(".memory.newObject");
  w.begin_object("", {}, true);
  members({{"time", 3}, {"id", 4}, {"time", 5}});
  w.write_member_name("type");
  w.write_string("a text first sent after a repeated name");
  w.write_member_name("inner");
  const auto inner = static_cast<std::uint32_t>(w.object_count());
  w.begin_object("Inner", {"x", "y"});
  w.write_int(6);
  w.write_double(7.5);
  w.write_member_name("again");  // the same object, by reference, within the same payload
  w.write_object_reference(feed::Amf3Writer::OBJECT_MARKER, inner);
  w.end_dynamic_members();
  w.end_dynamic_members();
  message(".memory.newObject");
  w.begin_object("", {}, true);
  w.write_member_name("type");
  w.write_string("a text first sent after a repeated name");
  w.write_member_name("inner");
  w.begin_object("Inner", {"x", "y"});
  w.write_int(8);
  w.write_int(9);
  w.write_member_name("earlier");
  w.write_object_reference(feed::Amf3Writer::OBJECT_MARKER, inner);
  w.write_member_name("first");
  w.write_object_reference(feed::Amf3Writer::OBJECT_MARKER, first);
  w.end_dynamic_members();
  w.end_dynamic_members();
  // Sealed members and a dynamic one of the same name.
  message(".memory.deleteObject");
  w.begin_object("Del", {"time", "id"}, true);
  w.write_int(10);
  w.write_int(11);
  members({{"id", 12}});
  w.end_dynamic_members();
  w.end_dynamic_members();
  // A member after the value: the sink chose without it, so the value is decoded after all.
  message(".memory.newObject");
  w.write_int(13);
  members({{"note", 14}});
  w.end_dynamic_members();
  // The name again after the value: it is no allocation payload any more.
  message(".memory.newObject");
  w.begin_object("", {}, true);
  members({{"time", 15}});
  w.end_dynamic_members();
  w.write_member_name("name");
  w.write_string(".other");
  w.end_dynamic_members();
  // The value twice: the second replaces the first.
  message(".sampler.sample");
  w.begin_object("", {}, true);
  members({{"time", 16}});
  w.end_dynamic_members();
  w.write_member_name("value");
  w.begin_object("", {}, true);
  members({{"time", 17}, {"numticks", 1}});
  w.end_dynamic_members();
  w.end_dynamic_members();
  // A payload sent again by reference, and one of a timed message (decoded as usual).
  message(".memory.newObject");
  w.write_object_reference(feed::Amf3Writer::OBJECT_MARKER, first);
  w.end_dynamic_members();
  message(".sampler.sample");
  w.begin_object("", {"time"}, true);
  w.write_int(18);
  members({{"numticks", 2}});
  w.end_dynamic_members();
  w.write_member_name("delta");
  w.write_int(3);
  w.end_dynamic_members();
  w.begin_object("", {}, true);
  w.write_member_name("name");
  w.write_string(".enter");
  w.write_member_name("delta");
  w.write_int(16);
  w.end_dynamic_members();
  return w.take_bytes();
}

}  // namespace

TEST(PassThrough, DynamicMessagesAndPayloadsGiveTheRecordsOfDecodedOnes) {
  Bytes stream = dynamic_stream();
  std::vector<std::string> want = records_of(stream, std::size_t(1) << 20, false);
  ASSERT_EQ(want.size(), 1u);
  // The repeated names as the decoded payloads have them, and the take-backs in the right lists.
  EXPECT_NE(want[0].find(R"({"time":5,"id":4,"type":"a text first sent after a repeated name","inner":{"x":6,"y":7.5},"again":{"x":6,"y":7.5}})"),
            std::string::npos)
      << want[0];
  EXPECT_NE(want[0].find(R"({"time":10,"id":12})"), std::string::npos) << want[0];
  EXPECT_NE(want[0].find(R"("samples":[{"time":17,"numticks":1},{"time":18,"numticks":2}])"), std::string::npos) << want[0];
  EXPECT_EQ(want[0].find(R"({"time":15})"), std::string::npos) << want[0];
  expect_passed_as_decoded(stream, want);
}

namespace {

// Payloads that refer to earlier values: each is written as it is read again from its bytes.
Bytes referring_stream() {
  feed::Amf3Writer w;
  auto message = [&](const char* name) {
    w.begin_object(".value", VALUE);
    w.write_string(name);
  };
  const std::vector<std::string> SAMPLE = {"time", "callstack", "extra"};
  message(".sampler.sample");
  const auto outer = static_cast<std::uint32_t>(w.object_count());
  w.begin_object("", SAMPLE);
  w.write_int(1);
  const auto stack = static_cast<std::uint32_t>(w.object_count());
  w.write_vector_uint({5, 4, 3});
  const auto list = static_cast<std::uint32_t>(w.object_count());
  w.begin_array(3);
  w.write_object_reference(feed::Amf3Writer::VECTOR_UINT_MARKER, stack);  // within the same payload
  w.write_object_reference(feed::Amf3Writer::ARRAY_MARKER, list);         // the array itself: null
  w.write_byte_array({1, 2});
  // The whole payload again (it holds references itself), and its parts from within another.
  message(".sampler.sample");
  w.write_object_reference(feed::Amf3Writer::OBJECT_MARKER, outer);
  message(".sampler.sample");
  w.begin_object("", SAMPLE);  // the traits by reference
  w.write_int(2);
  w.write_object_reference(feed::Amf3Writer::VECTOR_UINT_MARKER, stack);
  w.begin_array(2);
  w.write_object_reference(feed::Amf3Writer::ARRAY_MARKER, list);
  w.write_object_reference(feed::Amf3Writer::OBJECT_MARKER, outer);
  w.begin_object(".time", {"name", "delta"});
  w.write_string(".enter");
  w.write_int(16);
  return w.take_bytes();
}

}  // namespace

TEST(PassThrough, ReferencesInPayloadsGiveTheRecordsOfDecodedOnes) {
  Bytes stream = referring_stream();
  std::vector<std::string> want = records_of(stream, std::size_t(1) << 20, false);
  ASSERT_EQ(want.size(), 1u);
  const std::string first = R"({"time":1,"callstack":[5,4,3],"extra":[[5,4,3],null,[1,2]]})";
  EXPECT_NE(want[0].find(R"("samples":[)" + first + "," + first + R"(,{"time":2,"callstack":[5,4,3],"extra":[[[5,4,3],null,[1,2]],)" + first + "]}]"),
            std::string::npos)
      << want[0];
  expect_passed_as_decoded(stream, want);
}
