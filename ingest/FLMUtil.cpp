/*
 * Builds the policy text and its zero byte as one string, so one write_all sends both before the
 * close.
 */
#include "ingest/FLMUtil.h"

#include <string>

namespace ingest {

static_assert(FLMUtil::POLICY_FILE.size() == 156);

void FLMUtil::send_policy_file(sys::TcpStream& socket) {
  std::string answer(POLICY_FILE);
  answer.push_back('\0');
  socket.write_all(answer.data(), answer.size());
  socket.close();
}

}  // namespace ingest
