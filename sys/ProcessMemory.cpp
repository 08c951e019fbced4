/*
 * Scans the status file by the first word of each line until it meets the key.
 */
#include "sys/ProcessMemory.h"

#include <fstream>
#include <string>

namespace sys {

std::size_t process_status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string k;
  while (status >> k) {
    if (k == key) {
      std::size_t kb = 0;
      status >> kb;
      // The file counts in units of 1024 bytes: 1234 gives 1263616.
      return kb * 1024;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace sys
