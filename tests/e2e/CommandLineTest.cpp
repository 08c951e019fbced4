// The programs' command lines and what they do without a display: exit codes and messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/ChildProcess.h"

namespace fs = std::filesystem;

namespace {

const std::string ARTIFACTS = LUMORA_ARTIFACT_DIR;

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs a program to its end (a program that hangs is killed after 30 s and fails the test).
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& name) {
  fs::create_directories(ARTIFACTS);
  const std::string out = ARTIFACTS + "/cli_" + name + ".out", err = ARTIFACTS + "/cli_" + name + ".err";
  ChildProcess p;
  std::string error;
  Outcome r;
  if (!p.start(argv, env, out, err, error)) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << error;
    return r;
  }
  if (!p.wait(30, r.code)) ADD_FAILURE() << argv[0] << " did not end";
  r.out = ChildProcess::read_file(out);
  r.err = ChildProcess::read_file(err);
  return r;
}

// A display number nothing listens on.
std::string unused_display() {
  for (int n = 150; n < 400; ++n)
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      return ":" + std::to_string(n);
  return ":399";
}

const std::vector<std::string> DISPLAY_VARIABLES = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};

}  // namespace

TEST(LumoraMainCommandLine, OptionsPrintAndExit) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // texts the output must contain
  };
  const Case cases[] = {
      {{"--version"}, 0, "lumoraMain 1.0.0\n", ""},
      {{"--help"}, 0, "usage: lumoraMain [FILE...]", ""},
      {{"-h"}, 0, "--version", ""},
      {{"--frobnicate"}, 2, "", "lumoraMain: unknown option --frobnicate"},
      // An option after a file name is still an option.
      {{"capture.amf", "-x"}, 2, "", "unknown option -x"},
  };
  // No display in the environment: an option that did not stop the program would show here
  // as "no display" instead of hanging or opening a window.
  auto env = ChildProcess::environment(DISPLAY_VARIABLES);
  for (const auto& c : cases) {
    std::vector<std::string> argv = {LUMORA_MAIN_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    Outcome r = run(argv, env, "option");
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  Outcome help = run({LUMORA_MAIN_EXE, "--help"}, env, "help");
  EXPECT_NE(help.out.find("FILE"), std::string::npos);
  EXPECT_NE(help.out.find("capture files"), std::string::npos) << help.out;
}

// Every program says the project's one version, the one the package carries.
TEST(LumoraMainCommandLine, EveryProgramSaysTheProjectsVersion) {
  struct Program {
    std::string exe, name;
  };
  const Program programs[] = {{LUMORA_MAIN_EXE, "lumoraMain"},
                              {LUMORA_SPLASH_EXE, "lumoraSplash"},
                              {LUMORA_FEED_EXE, "lumora-feed"},
                              {LUMORA_DUMP_EXE, "lumora-dump"},
                              {LUMORA_SERVER_EXE, "lumora-server"}};
  auto env = ChildProcess::environment(DISPLAY_VARIABLES);
  for (const auto& p : programs) {
    if (p.exe.empty()) continue;  // lumora-server is not built on this machine
    SCOPED_TRACE(p.name);
    Outcome r = run({p.exe, "--version"}, env, p.name + "_version");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, p.name + " " LUMORA_PROJECT_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(LumoraMainCommandLine, WithoutADisplaySaysSoAndFails) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string says;
  };
  const Case cases[] = {
      {"unset", ChildProcess::environment(DISPLAY_VARIABLES), "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"unreachable", ChildProcess::environment(DISPLAY_VARIABLES, {"DISPLAY=" + unused_display()}),
       "cannot reach DISPLAY=" + unused_display()},
  };
  struct Program {
    std::string exe, name;
  };
  const Program programs[] = {{LUMORA_MAIN_EXE, "lumoraMain"}, {LUMORA_SPLASH_EXE, "lumoraSplash"}};
  for (const auto& p : programs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(p.name + ", display " + c.name);
      // A capture file named on the command line changes nothing about the missing display.
      std::vector<std::string> argv = {p.exe};
      if (p.name == "lumoraMain") argv.push_back("capture.amf");
      Outcome r = run(argv, c.env, p.name + "_no_display_" + c.name);
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(p.name + ": no display: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      // It ended before it listened for players or started anything.
      EXPECT_EQ(r.out.find("Waiting for FLM"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Starting"), std::string::npos) << r.out;
    }
  }
}
