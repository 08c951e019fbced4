// Reads and rewrites the top-level members of a record's JSON text without parsing the rest of it.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// The relay passes records through as the reader wrote them; it only needs a few top-level
// members (inst_id, session_name) and, when old frames are dropped, to move their method names
// and stacks into a later frame. These scan the text instead of building a document: a frame
// record's large members (samples, allocations) are skipped over, not read.
class RecordText {
 public:
  // Calls visit(key, raw value) for each top-level member of the object, in the order of the text,
  // until visit returns false. Keys are given as they stand between their quotes. False when the
  // text is not a well-formed object as far as it was read.
  static bool for_each_member(std::string_view record,
                              const std::function<bool(std::string_view key, std::string_view value)>& visit);

  // The raw JSON text of the top-level member `key` of the object `record`; nothing when the
  // text is not an object or has no such member.
  static std::optional<std::string_view> member(std::string_view record, std::string_view key);

  // The elements of a JSON array as raw text, without the brackets ("" for an empty array or
  // for null); nothing when `value` is neither.
  static std::optional<std::string_view> array_items(std::string_view value);

  // The record with `strings` put ahead of its own push_stack_strings and `maps` ahead of its own
  // push_stack_maps (each a comma-separated run of array elements, maybe empty). Ids count by
  // position, so what comes first keeps its ids and the record's own follow on. Nothing when the
  // record is not an object or either member is neither an array nor null.
  static std::optional<std::string> with_stacks_first(std::string_view record, std::string_view strings,
                                                      std::string_view maps);

  // The end (one past) of the JSON value that starts at `at` (after any blanks); npos when it is
  // cut short or malformed.
  static std::size_t skip_value(std::string_view text, std::size_t at);
};

}  // namespace relay
