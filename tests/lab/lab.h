#pragma once
// The one harness of the tests that need root and network namespaces:
//  - Lab: the simulated device lab (tools/lab) with a fleet of the test's,
//    orvistarctl and other programs run in its workstation namespace, and
//    the devices' logs;
//  - Namespaces and the helpers around them, for tests that build a small
//    network of their own (host tables, a connect that never completes);
//  - RunProc, the child process runner both use.
// Everything it creates carries the test process's pid in its name and is
// removed when the owning object goes, whatever happened.
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv::labtest {

std::string Env(const char* name, const char* def = "");
std::string SrcRoot();  // $ORV_SRC, set by CTest
std::string BinDir();   // $ORV_BIN, set by CTest
std::string LabScript();

// Empty when a test needing root (and, with programs, the built programs)
// can run here; else why not.
std::string LabUnavailableReason(bool needsPrograms);

// ---- processes -----------------------------------------------------------

struct Proc {
  int status = -1;  // exit status, 128 + signal, or -1 (not started, time-out)
  std::string out, err;
};
// Called with the child's pid and its output so far after each read, so a
// test can act on the child (send a signal) while its output is collected.
using OutputHook = std::function<void(pid_t, const std::string& out, const std::string& err)>;

// Runs argv (stdin /dev/null) in a process group of its own; the group is
// killed after timeoutMs. extraEnv entries are "NAME=value".
Proc RunProc(const std::vector<std::string>& argv, const OutputHook& onOutput = nullptr, int timeoutMs = 300000,
             const std::vector<std::string>& extraEnv = {});
int Sh(const std::string& cmd);                              // exit status of sh -c
std::string Out(const std::string& cmd);                     // its standard output
int Run(const std::string& cmd, std::string* outAndErr);     // both outputs in one

// ---- the simulated lab ---------------------------------------------------

// One frame of a device's TCP log.
struct LoggedFrame {
  std::string hex;
  uint16_t tid() const { return static_cast<uint16_t>(std::stoul(hex.substr(0, 4), nullptr, 16)); }
  std::string fc() const { return hex.substr(14, 2); }
  std::string addr() const { return hex.substr(16, 4); }
  std::string count() const { return hex.substr(20, 4); }
  // Byte count and data of the multiple writes; "" for the 12-byte requests.
  std::string data() const { return hex.size() > 24 ? hex.substr(24) : ""; }
};

class Lab {
 public:
  Lab();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Brings the lab up with a fleet file, or with fleet entries (written to
  // a file of the lab's); on failure false, with the script's output in *why.
  bool Up(const std::string& fleetPath, std::string* why);
  bool UpDevices(const nlohmann::json& devices, std::string* why);

  // argv in the workstation namespace, with the lab's own settings file and
  // operations log.
  Proc Exec(std::vector<std::string> argv, const OutputHook& onOutput = nullptr, int timeoutMs = 300000);
  // The command line Exec runs for argv (in the workstation, with the lab's files).
  std::vector<std::string> ExecArgv(std::vector<std::string> argv) const;
  Proc Ctl(std::vector<std::string> args, const OutputHook& onOutput = nullptr);  // orvistarctl ARGS
  Proc Search(std::vector<std::string> args);  // orvistarctl search --nic 10.77.0.1 ARGS

  std::string LogText(const std::string& mac) const;
  std::vector<std::vector<uint8_t>> Requests(const std::string& mac) const;  // search requests received
  std::vector<LoggedFrame> Frames(const std::string& mac) const;            // TCP frames received

  const std::string& name() const { return name_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string logDir() const { return (dir_ / "logs").string(); }
  std::string settingsFile() const { return (dir_ / "system.reg").string(); }
  std::string stateDir() const { return (dir_ / "state").string(); }

 private:
  std::string name_;
  std::filesystem::path dir_;
  bool up_ = false;
};

// ---- namespaces of a test's own --------------------------------------------

std::string Prefix();  // "tb" + pid
bool EnterNetns(const std::string& ns);

// Namespaces named Prefix()-<suffix>, deleted when this goes out of scope
// (with those of earlier runs that died before their clean-up).
class Namespaces {
 public:
  Namespaces();
  ~Namespaces();
  std::string Add(const std::string& suffix);  // "" on failure; lo is up

 private:
  std::vector<std::string> names_;
};

// Runs f on a thread that has joined namespace ns (the network namespace is
// per thread, so the rest of the test process stays where it is). An
// exception thrown by f is raised again in the caller.
template <class F>
void InNetns(const std::string& ns, F&& f) {
  std::exception_ptr error;
  std::thread t([&] {
    if (!EnterNetns(ns)) {
      ADD_FAILURE() << "cannot enter namespace " << ns;
      return;
    }
    try {
      f();
    } catch (...) {
      error = std::current_exception();
    }
  });
  t.join();
  if (error) std::rethrow_exception(error);
}

// Connects to addr:port from the calling thread's namespace and returns what
// the peer sends first; "" when the connection fails (errno text in *why).
std::string ConnectAndRead(const std::string& addr, int port, std::string* why = nullptr);
// A process inside namespace ns that accepts on addr:port and sends id to
// every client. Its pid, 0 on failure.
pid_t StartListener(const std::string& ns, const std::string& addr, int port, const std::string& id);
void StopProcess(pid_t pid);

// Settings file and record of route holders of the test's own, set in the
// environment so nothing touches the user's.
void UsePrivateFiles();
void RemovePrivateFiles();

}  // namespace orv::labtest

// Skips (or, under CI, fails) a test that cannot run here.
#define ORV_LAB_GUARD(needsPrograms)                                             \
  do {                                                                           \
    const std::string why_ = ::orv::labtest::LabUnavailableReason(needsPrograms); \
    if (!why_.empty()) {                                                         \
      if (std::getenv("CI")) FAIL() << "lab test cannot run under CI: " << why_;  \
      GTEST_SKIP() << "lab test skipped: " << why_;                              \
    }                                                                            \
  } while (0)
#define ORV_REQUIRE_LAB() ORV_LAB_GUARD(true)   // root and the built programs
#define ORV_REQUIRE_ROOT() ORV_LAB_GUARD(false)  // root only
