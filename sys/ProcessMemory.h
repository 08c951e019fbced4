#pragma once

#include <cstddef>

namespace sys {

// A figure of this process's memory from /proc/self/status, in bytes: `key` is the field's name
// with its colon ("VmHWM:", "RssAnon:"). 0 where the system does not give it.
std::size_t process_status_bytes(const char* key);

// Anonymous memory of this process: heap and private mappings, not the pages of a mapped file
// (which the kernel may drop and read back).
inline std::size_t rss_anon_bytes() { return process_status_bytes("RssAnon:"); }

}  // namespace sys
