// Runs one of the project's programs through the shell, as a script would: what it wrote to
// standard output, to standard error (kept apart), and how it ended.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

struct ToolRun {
  int status = -1;  // the exit status; -1 when it did not exit
  std::string out, err;
};

inline ToolRun run_tool(const std::string& command) {
  static std::atomic<int> serial{0};
  ToolRun r;
  const std::string err_file = ::testing::TempDir() + "lumora-tool-" + std::to_string(::getpid()) + "-" +
                               std::to_string(serial++) + ".err";
  FILE* p = popen((command + " 2>" + err_file).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  if (FILE* e = std::fopen(err_file.c_str(), "r")) {
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, e)) > 0;) r.err.append(buf, n);
    std::fclose(e);
  }
  std::remove(err_file.c_str());
  return r;
}
