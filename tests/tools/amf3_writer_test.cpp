// The encoder's bytes, checked against the AMF3 format written out by hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/feed/Amf3Writer.h"

using feed::Amf3Writer;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct EncodeCase {
  std::string what;
  std::function<void(Amf3Writer&)> write;
  Bytes expected;
};

// Bytes are compared as text so that a mismatch prints readably. The buffer holds two digits, a
// space and the terminator.
std::string hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    s += buf;
  }
  return s;
}

}  // namespace

TEST(Amf3Writer, WritesTheFormatsBytes) {
  // Lengths, counts and references are shifted left by one, with the low bit set when the content
  // follows: 3 characters give 0x07. Integers have 29 bits, so 268435455 and -268435456 are the
  // last to fit, and one more turns into a double.
  const std::vector<EncodeCase> cases = {
      {"scalars", [](Amf3Writer& w) { w.write_undefined(); w.write_null(); w.write_bool(false); w.write_bool(true); },
       {0x00, 0x01, 0x02, 0x03}},
      {"int 0", [](Amf3Writer& w) { w.write_int(0); }, {0x04, 0x00}},
      {"int 127", [](Amf3Writer& w) { w.write_int(127); }, {0x04, 0x7F}},
      {"int 128", [](Amf3Writer& w) { w.write_int(128); }, {0x04, 0x81, 0x00}},
      {"int 16384", [](Amf3Writer& w) { w.write_int(16384); }, {0x04, 0x81, 0x80, 0x00}},
      {"int -1", [](Amf3Writer& w) { w.write_int(-1); }, {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"int 268435455", [](Amf3Writer& w) { w.write_int(268435455); }, {0x04, 0xBF, 0xFF, 0xFF, 0xFF}},
      {"int -268435456", [](Amf3Writer& w) { w.write_int(-268435456); }, {0x04, 0xC0, 0x80, 0x80, 0x00}},
      {"int 268435456 becomes a double", [](Amf3Writer& w) { w.write_int(268435456); },
       {0x05, 0x41, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"double 1.5", [](Amf3Writer& w) { w.write_double(1.5); }, {0x05, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {"string then its reference", [](Amf3Writer& w) { w.write_string("abc"); w.write_string("abc"); },
       {0x06, 0x07, 'a', 'b', 'c', 0x06, 0x00}},
      {"the empty string takes no slot",
       [](Amf3Writer& w) { w.write_string(""); w.write_string("a"); w.write_string(""); w.write_string("a"); },
       {0x06, 0x01, 0x06, 0x03, 'a', 0x06, 0x01, 0x06, 0x00}},
      {"traits definition then traits reference",
       [](Amf3Writer& w) {
         // The first header, 0x13, defines traits with one member, followed by the empty class
         // name and "a". The second object has the same class and members, so 0x01 alone refers to
         // traits 0.
         w.begin_object("", {"a"});
         w.write_int(1);
         w.begin_object("", {"a"});
         w.write_int(2);
       },
       {0x0A, 0x13, 0x01, 0x03, 'a', 0x04, 0x01, 0x0A, 0x01, 0x04, 0x02}},
      {"class and member names share the string table with values",
       [](Amf3Writer& w) {
         // The string table fills as ".t" 0, "name" 1, ".u" 2. The value "name" is therefore 0x06
         // 0x02, the second object's member name just 0x02, and the value ".t" 0x06 0x00.
         w.begin_object(".t", {"name"});
         w.write_string("name");
         w.begin_object(".u", {"name"});
         w.write_string(".t");
       },
       {0x0A, 0x13, 0x05, '.', 't', 0x09, 'n', 'a', 'm', 'e', 0x06, 0x02,  //
        0x0A, 0x13, 0x05, '.', 'u', 0x02, 0x06, 0x00}},
      {"object with a dynamic member",
       [](Amf3Writer& w) {
         // 0x1B is 0x13 plus the dynamic bit, 8. The name "b" is written without a string marker,
         // and the closing 0x01 is the empty name that ends the members.
         w.begin_object("", {"a"}, true);
         w.write_int(1);
         w.write_member_name("b");
         w.write_int(2);
         w.end_dynamic_members();
       },
       {0x0A, 0x1B, 0x01, 0x03, 'a', 0x04, 0x01, 0x03, 'b', 0x04, 0x02, 0x01}},
      {"Vector.<int>", [](Amf3Writer& w) { w.write_vector_int({1, -1}); },
       {0x0D, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"Vector.<uint>", [](Amf3Writer& w) { w.write_vector_uint({0x80000000u, 7}, true); },
       {0x0E, 0x05, 0x01, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}},
      {"Vector.<Number>", [](Amf3Writer& w) { w.write_vector_double({1.5}); },
       {0x0F, 0x03, 0x00, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {"Vector.<Object>",
       [](Amf3Writer& w) {
         // After the count come the fixed-length flag and the empty type name; the elements are
         // full values with their own markers.
         w.begin_vector_object(1, "");
         w.write_int(5);
       },
       {0x10, 0x03, 0x00, 0x01, 0x04, 0x05}},
      {"dense array", [](Amf3Writer& w) { w.begin_array(2); w.write_int(1); w.write_int(2); },
       {0x09, 0x05, 0x01, 0x04, 0x01, 0x04, 0x02}},
      {"date", [](Amf3Writer& w) { w.write_date(1.0); }, {0x08, 0x01, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"a ByteArray takes an object slot",
       [](Amf3Writer& w) {
         // The ByteArray is object 0 and the vector object 1, so the references are 1 << 1 = 0x02
         // and 0x00.
         w.write_byte_array({0xAB});
         w.write_vector_int({7});
         w.write_object_reference(Amf3Writer::VECTOR_INT_MARKER, 1);
         w.write_object_reference(Amf3Writer::BYTE_ARRAY_MARKER, 0);
       },
       {0x0C, 0x03, 0xAB, 0x0D, 0x03, 0x00, 0x00, 0x00, 0x00, 0x07, 0x0D, 0x02, 0x0C, 0x00}},
      {"an object's slot comes before the values inside it",
       [](Amf3Writer& w) {
         // The object takes slot 0 before its member is written, which leaves slot 1 to the empty
         // vector.
         w.begin_object("", {"v"});
         w.write_vector_uint({});
         w.write_object_reference(Amf3Writer::OBJECT_MARKER, 0);
         w.write_object_reference(Amf3Writer::VECTOR_UINT_MARKER, 1);
       },
       {0x0A, 0x13, 0x01, 0x03, 'v', 0x0E, 0x01, 0x00, 0x0A, 0x00, 0x0E, 0x02}},
  };
  for (const auto& c : cases) {
    // A new writer for each case starts with empty tables, so the expected indexes count from 0.
    Amf3Writer w;
    c.write(w);
    EXPECT_EQ(hex(w.bytes()), hex(c.expected)) << c.what;
  }
}

TEST(Amf3Writer, TablesOutliveTakenBytes) {
  Amf3Writer w;
  w.begin_object(".time", {"name", "delta"});
  w.write_string(".enter");
  w.write_int(3);
  // Taking the bytes empties the buffer only. The next piece may still refer to names in this one,
  // so a reader needs both, in order.
  auto first = w.take_bytes();
  EXPECT_FALSE(first.empty());
  EXPECT_TRUE(w.bytes().empty());
  w.begin_object(".time", {"name", "delta"});
  w.write_string(".enter");
  w.write_int(4);
  // Traits 0 by reference, ".enter" as string 3 (after ".time", "name", "delta").
  EXPECT_EQ(hex(w.bytes()), hex({0x0A, 0x01, 0x06, 0x06, 0x04, 0x04}));
  // The second object reused the traits but still took an object slot of its own.
  EXPECT_EQ(w.traits_count(), 1u);
  EXPECT_EQ(w.object_count(), 2u);
}

TEST(Amf3Writer, RefusesWhatCannotBeEncoded) {
  Amf3Writer w;
  EXPECT_THROW(w.write_object_reference(Amf3Writer::OBJECT_MARKER, 0), std::out_of_range);
  w.begin_object("", {}, true);
  // An empty name is the mark that ends the dynamic members, so it cannot name one.
  EXPECT_THROW(w.write_member_name(""), std::invalid_argument);
}
