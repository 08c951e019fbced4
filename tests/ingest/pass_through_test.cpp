// Sample and allocation payloads are written to the frame record as JSON straight from the
// stream's bytes. Whatever form a payload takes, the text must be what decoding it and writing
// the decoded value gives, however the bytes arrive.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ingest/Amf3Reader.h"
#include "ingest/FLMReader.h"
#include "ingest/JsonText.h"
#include "tools/feed/Amf3Writer.h"

using namespace testing_support;

namespace {

const std::vector<std::string> VALUE = {"name", "value"};
const std::vector<std::string> VALUE_FIRST = {"value", "name"};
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

// The lists the record must hold, from a decoder that builds every value.
std::map<std::string, std::string> expected_lists(const Bytes& stream) {
  MemorySource src(stream);
  ingest::Amf3Reader r(src);
  std::map<std::string, ingest::JsonText> lists;
  for (;;) {
    const amf::Value* m;
    try {
      m = &r.read();
    } catch (const amf::EndOfStream&) {
      break;
    }
    const amf::Value* name = m->get("name");
    const amf::Value* value = m->get("value");
    std::string_view n = name ? name->as_text() : "";
    std::string list;
    if (n == ".sampler.sample") list = "samples";
    else if (n.substr(0, 8) == ".memory." && n != ".memory.stackIdMap") list = std::string(n.substr(8));
    else continue;
    ingest::JsonText& out = lists[list];
    if (!out.empty()) out.put(',');
    out.value(value ? *value : amf::Value::null());
  }
  std::map<std::string, std::string> texts;
  for (auto& [k, v] : lists) texts[k] = "[" + v.str() + "]";
  return texts;
}

}  // namespace

TEST(PassThrough, PayloadTextsEqualThoseOfDecodedValuesHoweverTheBytesArrive) {
  Bytes stream = payload_stream();
  auto want = expected_lists(stream);
  ASSERT_EQ(want.size(), 4u);
  EXPECT_NE(want["newObject"].find(R"("type":"a\"b\\c")"), std::string::npos) << want["newObject"];
  for (std::size_t piece : {std::size_t(1) << 20, std::size_t(1), std::size_t(7)}) {
    MemorySource src(stream, piece);
    std::vector<std::string> out;
    ingest::FLMReader reader(src, 0, [&](std::string&& s) { out.push_back(std::move(s)); });
    EXPECT_EQ(reader.run(), ingest::FLMReader::End::Closed);
    ASSERT_EQ(out.size(), 1u) << piece;
    const std::string& record = out[0];
    EXPECT_NE(record.find("\"samples\":" + want["samples"] + ","), std::string::npos) << record;
    for (const char* kind : {"newObject", "updateObject", "deleteObject"})
      EXPECT_NE(record.find(std::string("\"") + kind + "\":" + want[kind]), std::string::npos)
          << kind << " in pieces of " << piece << ":\n" << want[kind] << "\n" << record;
  }
}
