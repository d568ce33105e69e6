#include "transfer/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/path.h"
#include "base/text.h"
#include "console/message.h"

extern char** environ;

namespace pelmar::transfer {

namespace {

// Closes a descriptor once, at scope end unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// Child side after fork: only async-signal-safe calls until exec.
[[noreturn]] void ExecChild(const std::string& program, char* const* argv, char* const* envp, const char* cwd,
                            int out_fd, int err_fd, int devnull, int report_fd, pid_t parent) {
  // A process group of its own: a Ctrl-C at the terminal reaches only this tool, which then
  // stops the whole group (git and the helpers it starts) itself.
  ::setpgid(0, 0);
  // Should this tool die without stopping it, the child goes too.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  // Restore default signal dispositions that the parent may have changed.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::dup2(devnull, STDIN_FILENO);
  if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
  if (err_fd >= 0) ::dup2(err_fd, STDERR_FILENO);
  if (cwd != nullptr && ::chdir(cwd) != 0) {
    int code = errno;
    base::WriteAll(report_fd, std::string_view(reinterpret_cast<const char*>(&code), sizeof code));
    base::WriteAll(report_fd, "C");
    ::_exit(127);
  }
  ::execve(program.c_str(), argv, envp);
  int code = errno;
  base::WriteAll(report_fd, std::string_view(reinterpret_cast<const char*>(&code), sizeof code));
  base::WriteAll(report_fd, "E");
  ::_exit(127);
}

// How long a stopped child may take to end after SIGTERM before it gets SIGKILL.
constexpr auto kStopGrace = std::chrono::seconds(2);
// How often a waiting runner looks at its stop token when no signal woke it.
constexpr int kStopPollMillis = 100;

// Stops a child's process group once its token says stop: TERM first, KILL after the grace
// period or at a second request.
class GroupStopper {
 public:
  GroupStopper(pid_t pid, const base::StopToken& stop) : pid_(pid), stop_(stop) {}

  // Looks at the token and escalates as needed; true once the child is being stopped.
  bool Check() {
    if (!stopping_ && stop_.ShouldStop()) {
      stopping_ = true;
      deadline_ = std::chrono::steady_clock::now() + kStopGrace;
      ::kill(-pid_, SIGTERM);
    }
    if (stopping_ && !killed_ && (stop_.Repeated() || std::chrono::steady_clock::now() >= deadline_)) Kill();
    return stopping_;
  }
  void Kill() {
    killed_ = true;
    ::kill(-pid_, SIGKILL);
  }
  bool stopping() const { return stopping_; }
  bool killed() const { return killed_; }

 private:
  pid_t pid_;
  base::StopToken stop_;
  bool stopping_ = false;
  bool killed_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

// The copy of a Tee stream: to the ProcessSpec's tee function, or to standard error when it has none.
void Tee(const ProcessSpec& spec, const char* data, size_t size) {
  if (spec.tee) {
    spec.tee(std::string_view(data, size));
    return;
  }
  base::WriteAll(STDERR_FILENO, std::string_view(data, size));
}

std::string StopText(const base::StopToken& stop) { return message::StopReason(stop.Signal()); }

}  // namespace

std::string ProcessResult::Describe() const {
  if (signal != 0) return "signal: " + std::string(::strsignal(signal));
  return "exit status " + std::to_string(exit_code);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

void UnsetEnv(std::vector<std::string>& env, const std::string& name) {
  std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
}

void SetEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  UnsetEnv(env, name);
  env.push_back(name + "=" + value);
}

Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (IsExecutableFile(program)) return program;
    return Fail("fork/exec " + program + ": no such file or directory");
  }
  std::string path = base::GetEnv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  for (const std::string& dir : base::Split(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Fail("exec: \"" + program + "\": executable file not found in $PATH");
}

Result<ProcessResult> Run(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Fail("exec: no command");
  auto program = LookPath(spec.argv[0]);
  if (!program) return std::unexpected(program.error());

  std::vector<char*> argv;
  for (const auto& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = spec.env ? *spec.env : std::vector<std::string>{};
  std::vector<char*> envp;
  if (spec.env) {
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  std::string cwd = spec.cwd ? spec.cwd->string() : std::string();

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return Fail(std::string("open /dev/null: ") + std::strerror(errno));
  Fd out_read, out_write, err_read, err_write, report_read, report_write;
  bool capture_out = spec.out == Output::Capture || spec.out == Output::Tee;
  bool capture_err = spec.err == Output::Capture || spec.err == Output::Tee;
  if ((capture_out && !MakePipe(out_read, out_write)) || (capture_err && !MakePipe(err_read, err_write)) ||
      !MakePipe(report_read, report_write)) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  int child_out = capture_out ? out_write.get() : (spec.out == Output::Discard ? devnull.get() : -1);
  int child_err = capture_err ? err_write.get() : (spec.err == Output::Discard ? devnull.get() : -1);

  if (spec.stop.ShouldStop()) return Fail(StopText(spec.stop));
  // Buffered console text must not be duplicated into or overtaken by the child's output.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ExecChild(*program, argv.data(), spec.env ? envp.data() : environ, spec.cwd ? cwd.c_str() : nullptr, child_out,
              child_err, devnull.get(), report_write.get(), parent);
  }
  // Also here, so the group exists before anyone signals it (the child may not have run yet).
  ::setpgid(pid, pid);
  GroupStopper stopper(pid, spec.stop);
  out_write.reset();
  err_write.reset();
  report_write.reset();

  ProcessResult result;
  struct Stream {
    Fd* fd;
    std::string* sink;
    bool tee;
  };
  std::vector<Stream> streams;
  if (capture_out) streams.push_back({&out_read, &result.out, spec.out == Output::Tee});
  if (capture_err) streams.push_back({&err_read, &result.err, spec.err == Output::Tee});
  std::string report;
  streams.push_back({&report_read, &report, false});

  char buffer[65536];
  while (true) {
    std::vector<pollfd> polled;
    std::vector<Stream*> owners;
    for (auto& stream : streams) {
      if (stream.fd->get() >= 0) {
        polled.push_back({stream.fd->get(), POLLIN, 0});
        owners.push_back(&stream);
      }
    }
    if (polled.empty()) break;
    stopper.Check();
    // Something in the group that escaped the KILL could hold a pipe open: stop reading then.
    if (stopper.killed()) break;
    int ready = ::poll(polled.data(), polled.size(), kStopPollMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        owners[i]->fd->reset();
        continue;
      }
      owners[i]->sink->append(buffer, static_cast<size_t>(n));
      if (owners[i]->tee) Tee(spec, buffer, static_cast<size_t>(n));
    }
  }
  // Close whatever poll gave up on, so a stuck pipe cannot keep the child from ending.
  out_read.reset();
  err_read.reset();
  report_read.reset();

  int status = 0;
  // Pipes close as the child exits, so the wait is short; polling keeps the stop token seen.
  useconds_t pause = 500;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return Fail(std::string("wait: ") + std::strerror(errno));
    if (stopper.Check() && stopper.killed()) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    ::usleep(pause);
    pause = std::min<useconds_t>(pause * 2, 50000);
  }
  if (stopper.stopping()) {
    // Helpers that git started may still be about; none of them outlives the stop.
    if (!stopper.killed()) stopper.Kill();
    return Fail(StopText(spec.stop));
  }
  if (report.size() >= sizeof(int) + 1) {
    int code = 0;
    std::memcpy(&code, report.data(), sizeof code);
    if (report[sizeof(int)] == 'C') return Fail("chdir " + cwd + ": " + std::strerror(code));
    return Fail("fork/exec " + *program + ": " + std::strerror(code));
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Result<ProcessResult> RunChecked(const ProcessSpec& spec) {
  auto result = Run(spec);
  if (!result) return result;
  if (!result->ok()) return Fail(result->Describe());
  return result;
}

}  // namespace pelmar::transfer
