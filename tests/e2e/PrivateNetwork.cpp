/*
 * Moves the test process into a network namespace during static initialisation and remembers the
 * outcome for the rest of the run. state() makes the attempt once and keeps either success or the
 * reason for failure. The public functions read that record, and fixed_port_unavailable falls back
 * to a trial bind on the shared network when the attempt failed.
 */
#include "tests/e2e/PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The text goes out in a single write because the kernel takes an id map whole; a short write
// counts as failure.
bool write_text(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

std::string bring_loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    error = std::string("reading the loopback's flags: ") + std::strerror(errno);
  } else {
    // SIOCSIFFLAGS replaces the whole set, so the new flags are added to the ones just read.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) error = std::string("bringing the loopback up: ") + std::strerror(errno);
  }
  close(fd);
  return error;
}

// A new network namespace: directly where the process may (root), else inside a user namespace
// of its own that maps the process's own user and group (so files it makes stay the user's).
std::string enter() {
  if (unshare(CLONE_NEWNET) != 0) {
    const int direct = errno;
    // Read before the second unshare: in a user namespace with no map yet, these calls return the
    // overflow ids.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("unshare: ") + std::strerror(direct) + ", in a user namespace: " + std::strerror(errno);
    // Without privilege in the parent namespace, the kernel refuses gid_map until setgroups is
    // denied, so that write comes first. For uid 1000 the map is "1000 1000 1": one id, mapped to
    // itself.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
      return std::string("mapping the user into its namespace: ") + std::strerror(errno);
  }
  return bring_loopback_up();
}

struct State {
  bool entered = false;
  std::string failure;
};

State& state() {
  static State s = [] {
    State out;
    out.failure = enter();
    out.entered = out.failure.empty();
    if (!out.entered) std::fprintf(stderr, "no network namespace of this test's own: %s\n", out.failure.c_str());
    return out;
  }();
  return s;
}

// Entered as the program starts, while it has one thread only (a user namespace needs that).
[[maybe_unused]] const bool entered_at_start = (state(), true);

}  // namespace

bool private_network() { return state().entered; }

const std::string& private_network_failure() { return state().failure; }

std::string fixed_port_unavailable(std::uint16_t port) {
  if (private_network()) return {};
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int one = 1;
  // Lets the bind succeed over connections left in TIME_WAIT, while a listening socket still makes
  // it fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  if (free) return {};
  return "port " + std::to_string(port) + " is held by another program, and this test cannot have a network of its own (" +
         private_network_failure() + ")";
}
