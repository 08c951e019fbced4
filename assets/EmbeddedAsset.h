// One asset carried inside the executable: its name and its bytes.
#pragma once
#include <cstddef>

namespace assets {

struct EmbeddedAsset {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

}  // namespace assets
