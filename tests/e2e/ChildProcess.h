// A program a test starts, with its output in files; waited for, and ended by its own pid only.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps it if it still runs.
  ~ChildProcess();

  // Starts argv[0] with `argv` in `env` (KEY=value texts), its standard output and error into
  // the two files; false (with errno's text in `error`) when it could not be started.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out_path,
             const std::string& err_path, std::string& error);
  // Waits up to `seconds` for it to end; true (with how it ended in `exit_code`, 128 + the
  // signal when a signal ended it) when it did.
  bool wait(double seconds, int& exit_code);
  // True while it has not ended.
  bool running();
  pid_t pid() const { return _pid; }

  // The test's own environment without the variables named in `drop`, plus `add`.
  static std::vector<std::string> environment(const std::vector<std::string>& drop,
                                              const std::vector<std::string>& add = {});
  static std::string read_file(const std::string& path);

 private:
  pid_t _pid = -1;
  int _status = 0;
  bool _ended = false;
};
