/*
 * Raises the process's soft open-file limit towards the smaller of the hard limit and the cap, and
 * reports the outcome.
 */
#include "sys/Descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "sys/Log.h"

namespace sys {

std::uint64_t Descriptors::raise_soft_limit(std::uint64_t cap) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const std::uint64_t hard = limit.rlim_max == RLIM_INFINITY ? cap : std::min<std::uint64_t>(limit.rlim_max, cap);
  // A soft limit already at or above the target is kept, never lowered.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < hard) {
    const std::uint64_t was = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(hard);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      log("Cannot raise the open file limit from " + std::to_string(was) + ": " + std::strerror(errno));
      // rlim_cur already holds the refused target, so the saved value is returned.
      return was;
    }
    log("Open file limit raised from " + std::to_string(was) + " to " + std::to_string(hard));
  }
  return limit.rlim_cur == RLIM_INFINITY ? cap : limit.rlim_cur;
}

}  // namespace sys
