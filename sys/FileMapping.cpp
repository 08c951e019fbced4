/*
 * Holds one mapping at a time as a base and a length, both set or both zero. cover() grows it, a
 * move hands it over and leaves the source empty, and release() unmaps it. An address taken from
 * data() is good until the next growth, move assignment or destruction.
 */
#include "sys/FileMapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace sys {

FileMapping::~FileMapping() { release(); }

FileMapping::FileMapping(FileMapping&& other) noexcept
    : _base(std::exchange(other._base, nullptr)), _length(std::exchange(other._length, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    release();
    _base = std::exchange(other._base, nullptr);
    _length = std::exchange(other._length, 0);
  }
  return *this;
}

void FileMapping::release() {
  if (_base) munmap(const_cast<std::uint8_t*>(_base), _length);
  _base = nullptr;
  _length = 0;
}

void FileMapping::cover(int fd, std::uint64_t n, bool ahead) {
  if (n <= _length) return;
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::uint64_t want = n;
  // Going from 64 to 70 MiB with `ahead` maps max(70, 128, 64) = 128 MiB.
  if (ahead) want = std::max<std::uint64_t>({n, 2 * std::uint64_t(_length), STEP});
  want = (want + page - 1) / page * page;
  if (want > SIZE_MAX) throw std::system_error(EFBIG, std::generic_category(), "mapping a file");
  auto length = static_cast<std::size_t>(want);
  void* m;
#ifdef MREMAP_MAYMOVE
  if (_base)
    m = mremap(const_cast<std::uint8_t*>(_base), _length, length, MREMAP_MAYMOVE);
  else
#endif
  {
    m = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    // The old mapping goes only once the new one stands, so a failure leaves the old view
    // readable.
    if (m != MAP_FAILED) release();
  }
  if (m == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mapping a file");
  _base = static_cast<const std::uint8_t*>(m);
  _length = length;
}

void FileMapping::advise_sequential() const {
  if (_base) madvise(const_cast<std::uint8_t*>(_base), _length, MADV_SEQUENTIAL);
}

}  // namespace sys
