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
  // The same for a record from another program (a server): `inst_id` and `id` must be
  // non-negative integers (an id within 32 bits) and every duration an integer, or the record
  // is refused with the reason. Also reads what only a server sends: the end of a session
  // ({"session_ended":true,"inst_id":N,"frames":F}) and its own closing ({"server_closing":"why"}).
  bool parse_checked(std::string_view json, Record& out, std::string* error = nullptr);
  // Gives back what parsing a large record left allocated.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace ingest
