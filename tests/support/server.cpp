/*
 * Runs a helper server as a child process for a test and gives tests scratch directories. The
 * StandIn constructor forks the child with its output on a pipe, then blocks until one full line
 * of JSON arrives or 60 seconds pass. Failures are left in error_ rather than thrown, and the
 * destructor still stops a child that started but never got ready.
 */
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace pelmar::testing {

StandIn::StandIn(std::vector<std::string> argv, std::vector<std::string> extra_env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (auto& extra : extra_env) env.push_back(extra);
  // These hold bare pointers into argv and env, so neither may change before the exec.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::setpgid(0, 0);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, a child that dies early shows up as end of file instead of
  // a wait until the deadline.
  stdout_fd_ = fds[0];
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    // Recomputed each round, so a line arriving in pieces shares one 60-second budget.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "stand-in did not get ready in time";
      return;
    }
    pollfd p{stdout_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "stand-in exited before it was ready";
      return;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  line.resize(line.find('\n'));
  try {
    ready_ = nlohmann::json::parse(line);
  } catch (const std::exception& e) {
    error_ = std::string("bad ready line: ") + line;
  }
}

void StandIn::Stop() {
  // The guard matters: with pid_ at -1, kill would signal every process it may. The child is also
  // signalled directly, as it may not have made its group yet.
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(20000);
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

StandIn::~StandIn() { Stop(); }

std::string SourceDir() {
#ifdef PELMAR_SOURCE_DIR
  return PELMAR_SOURCE_DIR;
#else
  return ".";
#endif
}

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path() / "pelmar-test-XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  // On failure path_ stays empty, and the destructor then removes nothing.
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

}  // namespace pelmar::testing
