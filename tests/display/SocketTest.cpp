// The client socket over real loopback connections.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "display/Socket.h"
#include "sys/TcpServer.h"
#include "tests/display/HeadlessApp.h"

using namespace display;
using testing_display::HeadlessApp;

namespace {

// Runs the loop (on real time) until `done`, or a limit generous enough for a busy machine.
template <class F>
void pump_until(HeadlessApp& t, F done) {
  // The steady clock keeps the limit right even if the system time is changed. On a timeout the
  // function just returns, so callers check the outcome themselves.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    t.advance(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

TEST(SocketTest, ConnectsReadsInEitherByteOrderAndFlushesWrites) {
  HeadlessApp t;
  sys::TcpServer server;
  // Port 0 lets the system pick a free port, which is read back below, so parallel runs do not
  // collide.
  server.listen("127.0.0.1", 0, 1);
  std::uint16_t port = server.port();
  // Written by the peer thread and read by the test's thread, hence atomic. The start value
  // differs from the number sent, so a change means that the bytes arrived.
  std::atomic<std::uint32_t> got{0xFFFFFFFF};
  std::thread peer([&] {
    sys::TcpStream s = server.accept();
    // Read in order: big-endian 0 and 0x0102, little-endian 3 from {3, 0, 0, 0}, the raw bytes
    // "hi", then a big-endian length of 2 followed by "ok". That makes 14 bytes.
    const std::uint8_t data[] = {0, 0, 1, 2, 3, 0, 0, 0, 'h', 'i', 0, 2, 'o', 'k'};
    s.write_all(data, sizeof data);
    std::uint8_t in[4];
    s.read_exact(in, 4);
    // Puts the bytes together as little-endian whatever the host's own order, to match the endian
    // setting used for the write.
    got = std::uint32_t(in[0]) | (std::uint32_t(in[1]) << 8) | (std::uint32_t(in[2]) << 16) | (std::uint32_t(in[3]) << 24);
  });
  auto sock = Socket::create();
  bool connected = false, failed = false;
  sock->addEventListener(Event::CONNECT, Listener([&](Event&) { connected = true; }));
  sock->addEventListener(Event::IO_ERROR, Listener([&](Event&) { failed = true; }));
  sock->connect("127.0.0.1", port);
  EXPECT_FALSE(connected);  // the outcome is asynchronous
  // Data may arrive in pieces after the connection is made, so the wait covers all 14 bytes before
  // any read.
  pump_until(t, [&] { return connected && sock->bytesAvailable() >= 14; });
  ASSERT_TRUE(connected);
  EXPECT_FALSE(failed);
  EXPECT_EQ(sock->readUnsignedShort(), 0u);
  EXPECT_EQ(sock->readUnsignedShort(), 0x0102u);
  sock->endian(Socket::LITTLE);
  EXPECT_EQ(sock->readUnsignedInt(), 3u);
  EXPECT_EQ(sock->readUTFBytes(2), "hi");
  sock->endian(Socket::BIG);
  EXPECT_EQ(sock->readUTF(), "ok");
  // All 14 bytes are used up, so a further read must throw and not return a made-up value.
  EXPECT_THROW(sock->readInt(), std::out_of_range);
  sock->endian(Socket::LITTLE);
  sock->writeInt(0x01020304);
  // No flush is called here; the wait ends once the peer has read all four bytes.
  pump_until(t, [&] { return got != 0xFFFFFFFF; });
  peer.join();
  EXPECT_EQ(got, 0x01020304u);
}

TEST(SocketTest, RefusedConnectionReportsIoError) {
  HeadlessApp t;
  std::uint16_t port;
  {
    // Borrows a port from the system and gives it back at the end of the block, which leaves a
    // number that should refuse connections.
    sys::TcpServer probe;
    probe.listen("127.0.0.1", 0, 1);
    port = probe.port();
  }  // closed again: nothing listens there now
  auto sock = Socket::create();
  bool connected = false, failed = false;
  sock->addEventListener(Event::CONNECT, Listener([&](Event&) { connected = true; }));
  sock->addEventListener(Event::IO_ERROR, Listener([&](Event&) { failed = true; }));
  sock->connect("127.0.0.1", port);
  pump_until(t, [&] { return failed || connected; });
  EXPECT_TRUE(failed);
  EXPECT_FALSE(connected);

  auto bad = Socket::create();
  bool bad_failed = false;
  bad->addEventListener(Event::IO_ERROR, Listener([&](Event&) { bad_failed = true; }));
  // Above 65535, the highest TCP port. The error must come as an event, like a refused connection,
  // and not be cut down to 16 bits (70000 would become 4464).
  bad->connect("127.0.0.1", 70000);
  pump_until(t, [&] { return bad_failed; });
  EXPECT_TRUE(bad_failed);
}

TEST(SocketTest, PeerClosingSendsCloseAndKeepsWhatArrived) {
  HeadlessApp t;
  sys::TcpServer server;
  server.listen("127.0.0.1", 0, 1);
  std::thread peer([&] {
    sys::TcpStream s = server.accept();
    s.write_all("abc", 3);
    s.close();
  });
  auto sock = Socket::create();
  bool closed = false;
  sock->addEventListener(Event::CLOSE, Listener([&](Event&) { closed = true; }));
  sock->connect("localhost", server.port());
  pump_until(t, [&] { return closed; });
  peer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(sock->connected());
  // Bytes received before the close stay readable after it, even though connected() is already
  // false.
  EXPECT_EQ(sock->readUTFBytes(sock->bytesAvailable()), "abc");
  sock->writeInt(1);  // writing to a closed socket is dropped, not a crash
  t.advance(100);
}
