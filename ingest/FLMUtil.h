// Answers the player's policy-file request.
#pragma once
#include <string_view>

#include "sys/TcpStream.h"

namespace ingest {

class FLMUtil {
 public:
  // The cross-domain policy: content from any domain may connect to the ports 7934 and 7933.
  static constexpr std::string_view POLICY_FILE =
      "<cross-domain-policy><site-control permitted-cross-domain-policies=\"master-only\"/>"
      "<allow-access-from domain=\"*\" to-ports=\"7934,7933\"/></cross-domain-policy>";

  // Writes the policy text and one zero byte (157 bytes), then closes the socket. A failed write
  // surfaces as the socket's error (std::runtime_error).
  static void send_policy_file(sys::TcpStream& socket);
};

}  // namespace ingest
