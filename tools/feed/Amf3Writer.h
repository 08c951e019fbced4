// Encodes AMF3 values into a byte buffer, keeping the reference tables of one whole stream.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace feed {

class Amf3Writer {
 public:
  // Type markers of the values we write.
  static constexpr std::uint8_t UNDEFINED_MARKER = 0x00;
  static constexpr std::uint8_t NULL_MARKER = 0x01;
  static constexpr std::uint8_t FALSE_MARKER = 0x02;
  static constexpr std::uint8_t TRUE_MARKER = 0x03;
  static constexpr std::uint8_t INTEGER_MARKER = 0x04;
  static constexpr std::uint8_t DOUBLE_MARKER = 0x05;
  static constexpr std::uint8_t STRING_MARKER = 0x06;
  static constexpr std::uint8_t DATE_MARKER = 0x08;
  static constexpr std::uint8_t ARRAY_MARKER = 0x09;
  static constexpr std::uint8_t OBJECT_MARKER = 0x0A;
  static constexpr std::uint8_t BYTE_ARRAY_MARKER = 0x0C;
  static constexpr std::uint8_t VECTOR_INT_MARKER = 0x0D;
  static constexpr std::uint8_t VECTOR_UINT_MARKER = 0x0E;
  static constexpr std::uint8_t VECTOR_DOUBLE_MARKER = 0x0F;
  static constexpr std::uint8_t VECTOR_OBJECT_MARKER = 0x10;
  // The range of the 29-bit integer type; values outside it go out as doubles.
  static constexpr std::int64_t INT29_MIN = -(std::int64_t(1) << 28);
  static constexpr std::int64_t INT29_MAX = (std::int64_t(1) << 28) - 1;

  // The bytes written since the last clear_bytes().
  const std::vector<std::uint8_t>& bytes() const { return _bytes; }
  // Hands the written bytes over and starts an empty buffer; the reference tables stay,
  // because later values of the same stream still refer back to them.
  std::vector<std::uint8_t> take_bytes();
  void clear_bytes() { _bytes.clear(); }

  void write_undefined() { _bytes.push_back(UNDEFINED_MARKER); }
  void write_null() { _bytes.push_back(NULL_MARKER); }
  void write_bool(bool value) { _bytes.push_back(value ? TRUE_MARKER : FALSE_MARKER); }
  // An integer; outside the 29-bit range it becomes a double, as a player would send it.
  void write_int(std::int64_t value);
  void write_double(double value);
  void write_string(std::string_view text);
  void write_date(double millis_since_epoch);
  void write_byte_array(const std::vector<std::uint8_t>& data);
  void write_vector_int(const std::vector<std::int32_t>& items, bool fixed = false);
  void write_vector_uint(const std::vector<std::uint32_t>& items, bool fixed = false);
  void write_vector_double(const std::vector<double>& items, bool fixed = false);
  // A Vector.<Object>: the header, then the caller writes `count` values.
  void begin_vector_object(std::uint32_t count, std::string_view type_name, bool fixed = false);
  // A dense array: the header, then the caller writes `count` values.
  void begin_array(std::uint32_t count);

  // An object: the header with its traits (by reference when the same class name, sealed
  // member list and dynamic flag came before), then the caller writes one value per sealed
  // member in order; a dynamic object continues with write_member_name + value pairs and
  // is closed by end_dynamic_members().
  void begin_object(std::string_view class_name, const std::vector<std::string>& sealed_members,
                    bool dynamic = false);
  void write_member_name(std::string_view name);
  void end_dynamic_members() { _bytes.push_back(0x01); }

  // A reference to an earlier complex value (object, array, vector, ByteArray or date).
  void write_object_reference(std::uint8_t marker, std::uint32_t index);

  // The 29-bit variable-length integer on its own, as used for headers.
  void write_u29(std::uint32_t value);

  std::size_t string_count() const { return _strings.size(); }
  std::size_t traits_count() const { return _traits.size(); }
  std::size_t object_count() const { return _object_count; }

 private:
  // A string as it appears inside other values: no marker, only the header and bytes.
  void write_string_body(std::string_view text);
  void write_raw(const void* data, std::size_t n);
  void write_inline_header(std::uint32_t count_or_length);

  // Looked up by a string_view without making a string: every message looks up its name.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  using TextTable = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

  std::vector<std::uint8_t> _bytes;
  TextTable _strings;
  TextTable _traits;
  std::string _traits_key;  // kept for its buffer
  std::uint32_t _object_count = 0;
};

}  // namespace feed
