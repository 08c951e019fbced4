// Tests that need a fixed port (a player's 7934) get a network of their own, so that no other
// program on the machine, nor another test running beside them, can hold it.
#pragma once
#include <cstdint>
#include <string>

// Whether this test process runs in a network namespace of its own (entered once, when the
// program starts, before any thread: every program a test starts shares it, loopback up).
bool private_network();
// Why there is none (the system's answer), empty when there is.
const std::string& private_network_failure();
// Empty when a test may take `port`: in its own network always; else when the port is free. Else
// why it cannot, for the test to skip saying so.
std::string fixed_port_unavailable(std::uint16_t port);

// Skips the test, saying why, when it cannot have the port.
#define NEEDS_FIXED_PORT(port)                                             \
  do {                                                                     \
    std::string why_not_ = fixed_port_unavailable(port);                   \
    if (!why_not_.empty()) GTEST_SKIP() << why_not_;                       \
  } while (0)
