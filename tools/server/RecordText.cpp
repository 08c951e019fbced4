/*
 * Finds and rewrites top-level members of a JSON object directly in its text, without building a
 * tree. scan_members walks the keys and relies on skip_value to find where each value ends; the
 * lookups and with_stacks_first are built on that walk. The views handed out point into the
 * caller's text, which must outlive them. Values are delimited rather than validated, and keys are
 * compared as written, with escapes left undecoded.
 */
#include "tools/server/RecordText.h"

#include <vector>

namespace relay {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view s, std::size_t at) {
  while (at < s.size() && blank(s[at])) ++at;
  return at;
}

// The end (one past the closing quote) of the string whose opening quote is at `at`.
std::size_t skip_string(std::string_view s, std::size_t at) {
  for (std::size_t k = at + 1; k < s.size(); ++k) {
    if (s[k] == '\\') ++k;
    else if (s[k] == '"') return k + 1;
  }
  return std::string_view::npos;
}

// Where one top-level member's value lies in the text.
struct Span {
  // npos in `begin` marks a member that was not found.
  std::size_t begin = std::string_view::npos, end = std::string_view::npos;
  bool found() const { return begin != std::string_view::npos; }
};

// Calls visit(key, span) for each top-level member of the object until it returns false. False
// when the text is not a well-formed object (as far as it was read).
template <class Visit>
bool scan_members(std::string_view s, Visit&& visit) {
  std::size_t at = skip_blanks(s, 0);
  if (at >= s.size() || s[at] != '{') return false;
  at = skip_blanks(s, at + 1);
  if (at < s.size() && s[at] == '}') return true;
  for (;;) {
    if (at >= s.size() || s[at] != '"') return false;
    std::size_t key_end = skip_string(s, at);
    if (key_end == std::string_view::npos) return false;
    // key_end is one past the closing quote, so both quotes come off the length: for "ab" at 0,
    // key_end is 4 and the key has 2 characters.
    std::string_view key = s.substr(at + 1, key_end - at - 2);
    at = skip_blanks(s, key_end);
    if (at >= s.size() || s[at] != ':') return false;
    Span value;
    value.begin = skip_blanks(s, at + 1);
    value.end = RecordText::skip_value(s, value.begin);
    if (value.end == std::string_view::npos) return false;
    // A visitor that stops early makes the scan succeed with the rest of the text unread, so
    // damage further on goes unnoticed.
    if (!visit(key, value)) return true;
    at = skip_blanks(s, value.end);
    if (at >= s.size()) return false;
    if (s[at] == '}') return true;
    if (s[at] != ',') return false;
    // The loop then demands a quote, so a trailing comma as in {"a":1,} makes the object
    // malformed.
    at = skip_blanks(s, at + 1);
  }
}

}  // namespace

std::size_t RecordText::skip_value(std::string_view s, std::size_t at) {
  constexpr std::size_t npos = std::string_view::npos;
  at = skip_blanks(s, at);
  if (at >= s.size()) return npos;
  char c = s[at];
  if (c == '"') return skip_string(s, at);
  if (c == '{' || c == '[') {
    // Brackets are matched by kind, so that a cut or garbled text is found out here.
    std::vector<char> open;
    // `open` holds the closing brackets still awaited, innermost last. For [{"a":1}] it grows to ]
    // and }, then empties at the final bracket, and the value ends one past it.
    for (std::size_t k = at; k < s.size(); ++k) {
      char d = s[k];
      if (d == '"') {
        k = skip_string(s, k);
        if (k == npos) return npos;
        // skip_string returns the position after the quote, and the loop's ++k would jump over
        // that character, perhaps a bracket.
        --k;
      } else if (d == '{' || d == '[') {
        open.push_back(d == '{' ? '}' : ']');
      } else if (d == '}' || d == ']') {
        if (open.empty() || open.back() != d) return npos;
        open.pop_back();
        if (open.empty()) return k + 1;
      }
    }
    return npos;
  }
  // A number or a literal: up to the next delimiter.
  std::size_t k = at;
  while (k < s.size() && s[k] != ',' && s[k] != '}' && s[k] != ']' && !blank(s[k])) ++k;
  // Nothing consumed means the value is missing, as in {"a":,}.
  return k == at ? npos : k;
}

bool RecordText::for_each_member(std::string_view record,
                                 const std::function<bool(std::string_view, std::string_view)>& visit) {
  // A visit that returns false ends the walk but not the result: true still means the text was
  // well formed as far as it was read.
  return scan_members(record, [&](std::string_view k, Span v) { return visit(k, record.substr(v.begin, v.end - v.begin)); });
}

std::optional<std::string_view> RecordText::member(std::string_view record, std::string_view key) {
  std::optional<std::string_view> out;
  bool ok = scan_members(record, [&](std::string_view k, Span v) {
    if (k != key) return true;
    out = record.substr(v.begin, v.end - v.begin);
    // Stops at the first match, so the first of several equal keys counts.
    return false;
  });
  // Malformed text before the key gives the same empty result as an absent key; callers cannot
  // tell the two apart.
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string_view> RecordText::array_items(std::string_view value) {
  std::size_t at = skip_blanks(value, 0);
  std::size_t end = value.size();
  while (end > at && blank(value[end - 1])) --end;
  value = value.substr(at, end - at);
  // null counts as an array without items, giving an empty view, whereas nullopt means the value
  // is not an array.
  if (value == "null") return std::string_view();
  // The size is tested first because front and back need a non-empty view.
  if (value.size() < 2 || value.front() != '[' || value.back() != ']') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  at = skip_blanks(value, 0);
  end = value.size();
  while (end > at && blank(value[end - 1])) --end;
  return value.substr(at, end - at);
}

std::optional<std::string> RecordText::with_stacks_first(std::string_view record, std::string_view strings,
                                                         std::string_view maps) {
  Span strings_at, maps_at;
  bool ok = scan_members(record, [&](std::string_view k, Span v) {
    if (k == "push_stack_strings") strings_at = v;
    else if (k == "push_stack_maps") maps_at = v;
    // Stops once both members are located, which spares reading the rest of a long record.
    return !(strings_at.found() && maps_at.found());
  });
  if (!ok) return std::nullopt;

  // One replacement per member, in the order they stand in the text; a missing member is added
  // before the closing brace.
  struct Edit {
    Span at;
    std::string_view key, first;
  };
  Edit edits[2] = {{strings_at, "push_stack_strings", strings}, {maps_at, "push_stack_maps", maps}};
  // The loop below copies the text forward in one pass, so the edits must follow text order. A
  // found member also goes ahead of a missing one.
  if (edits[1].at.found() && (!edits[0].at.found() || edits[1].at.begin < edits[0].at.begin)) std::swap(edits[0], edits[1]);

  // Searched from the end because the scan may have stopped before reaching the closing brace.
  std::size_t close = record.find_last_of('}');
  std::string out;
  out.reserve(record.size() + strings.size() + maps.size() + 64);
  std::size_t copied = 0;
  std::string appended;
  for (const Edit& e : edits) {
    std::string_view own;
    if (e.at.found()) {
      auto items = array_items(record.substr(e.at.begin, e.at.end - e.at.begin));
      // A member that is neither an array nor null fails the whole rewrite, and no partly edited
      // text is returned.
      if (!items) return std::nullopt;
      own = *items;
    }
    std::string array = "[";
    array.append(e.first);
    // The comma is needed only between two non-empty parts: "a" put before an own "b" gives
    // ["a","b"], while an empty side leaves no stray comma.
    if (!e.first.empty() && !own.empty()) array.push_back(',');
    array.append(own);
    array.push_back(']');
    if (e.at.found()) {
      out.append(record.substr(copied, e.at.begin - copied));
      out.append(array);
      // Skips the old value, so the next copy resumes right after it.
      copied = e.at.end;
    } else {
      appended.append(",\"").append(e.key).append("\":").append(array);
    }
  }
  out.append(record.substr(copied, close - copied));
  std::size_t last = out.find_last_not_of(" \t\r\n");
  // Each appended member starts with a comma. For {} the text so far is just the opening brace, so
  // the first comma is removed to keep the object valid.
  if (!appended.empty() && last != std::string::npos && out[last] == '{') appended.erase(0, 1);  // no member before it
  out.append(appended);
  out.append(record.substr(close));
  return out;
}

}  // namespace relay
