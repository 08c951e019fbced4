// A read-only shared mapping of a file that can grow with the file, in large steps.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sys {

// The file's own pages, so what is read through it is the kernel's to keep or drop (it is not
// anonymous memory). A mapping may reach past the file's end; only bytes the file holds may be read.
class FileMapping {
 public:
  // Below this a growing file is mapped ahead at once; above, the mapping at least doubles.
  static constexpr std::size_t STEP = std::size_t(64) << 20;

  FileMapping() = default;
  ~FileMapping();
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Makes bytes [0, n) of the file open as `fd` readable through data(). With `ahead`, maps in
  // large steps beyond n, so that a file that keeps growing is remapped seldom. The view may move.
  // Throws std::system_error when the system refuses.
  void cover(int fd, std::uint64_t n, bool ahead);
  // Tells the kernel the pages will be read from start to end (reads ahead eagerly).
  void advise_sequential() const;

  const std::uint8_t* data() const { return _base; }
  std::uint64_t length() const { return _length; }

 private:
  void release();
  const std::uint8_t* _base = nullptr;
  std::size_t _length = 0;
};

}  // namespace sys
