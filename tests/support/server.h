#pragma once
// Starts a stand-in server (a child process) for a test and stops it again.
// Protocol shared by every stand-in in tests/fakes: once it listens, it prints exactly one line
// of JSON on standard output (for example {"port": 40123, ...}) and keeps running until SIGTERM.

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace pelmar::testing {

class StandIn {
 public:
  // Runs argv (argv[0] on PATH) with extra "NAME=value" environment entries; waits for the ready line.
  explicit StandIn(std::vector<std::string> argv, std::vector<std::string> extra_env = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool ok() const { return pid_ > 0 && !ready_.is_null(); }
  const nlohmann::json& ready() const { return ready_; }  // the parsed ready line
  int port() const { return ready_.value("port", 0); }
  const std::string& error() const { return error_; }
  void Stop();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  nlohmann::json ready_;
  std::string error_;
};

// The source tree root (for tests/fakes/...).
std::string SourceDir();

// A fresh temporary directory below $TMPDIR, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for one scope (unset when value is none), and puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace pelmar::testing
