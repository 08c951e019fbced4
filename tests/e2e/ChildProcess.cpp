/*
 * Starts a program with posix_spawn and follows it by pid until its exit status has been
 * collected. After start(), both wait() and the destructor depend on _ended, which running() sets
 * when waitpid reaps the child. A pid is reaped only once, and the saved _status then serves later
 * calls to wait().
 */
#include "tests/e2e/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to an unrelated process, so it must not be signalled.
  if (_pid > 0 && !_ended) {
    kill(_pid, SIGKILL);
    waitpid(_pid, &_status, 0);
  }
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& out_path, const std::string& err_path, std::string& error) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args, vars;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  // The program is given by path, as PATH is not searched. Failure comes back as the return value,
  // not in errno.
  int rc = posix_spawn(&_pid, argv[0].c_str(), &fa, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    _pid = -1;
    error = std::strerror(rc);
    return false;
  }
  _ended = false;
  return true;
}

bool ChildProcess::running() {
  if (_pid <= 0 || _ended) return false;
  // WNOHANG makes waitpid return 0 while the child still runs.
  if (waitpid(_pid, &_status, WNOHANG) == _pid) _ended = true;
  return !_ended;
}

bool ChildProcess::wait(double seconds, int& exit_code) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!_ended) return false;
  // A child ended by SIGKILL (9) gives 137.
  exit_code = WIFEXITED(_status) ? WEXITSTATUS(_status) : 128 + WTERMSIG(_status);
  return true;
}

std::vector<std::string> ChildProcess::environment(const std::vector<std::string>& drop,
                                                   const std::vector<std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    std::string name = v.substr(0, v.find('='));
    bool dropped = false;
    // Whole names are compared: dropping DISPLAY keeps WAYLAND_DISPLAY.
    for (auto& d : drop) dropped = dropped || d == name;
    if (!dropped) env.push_back(v);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

std::string ChildProcess::read_file(const std::string& path) {
  // A file that cannot be opened reads as empty text.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
