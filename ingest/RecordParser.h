// Parses the JSON text of a record into a Record; tolerant of what a remote peer may send.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "ingest/Record.h"

namespace ingest {

class RecordParser {
 public:
  RecordParser();
  ~RecordParser();
  // False (with the reason in *error) when the text is not JSON or not an object with an
  // inst_id. Members of the wrong type count as absent; numbers may be integers or doubles.
  bool parse(std::string_view json, Record& out, std::string* error = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace ingest
