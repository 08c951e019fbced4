#include <chrono>
#include <cstdio>
#include "app/CaptureLoader.h"
int main(int argc, char** argv) {
  auto t0 = std::chrono::steady_clock::now();
  auto l = CaptureLoader::load(argv[1], "f1", [](double){ });
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu frames %.2f s err=%s store=%zu\n", l.session->frame_count(), s, l.error.c_str(), l.session->memory_bytes());
}
