#include "transfer/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// What the child needs between clone and exec, all prepared by the parent: the child shares the
// parent's memory and must neither allocate nor take a lock.
struct ChildStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: stay where we are
  int out_fd;       // -1: inherit ours
  int err_fd;
  int devnull;
  pid_t parent;
  sigset_t mask;  // the starting thread's own mask, restored just before exec
  // Written by the child, read by the parent once the child has exec'd or ended: why it could not
  // start ('C' chdir, 'E' exec) and the errno.
  volatile int failed_step;
  volatile int failed_errno;
};

// The kernel's own sigaction layout (x86-64 and the other 64-bit Linux ports): the child sets
// dispositions with the raw system call, never through the C library.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

__attribute__((no_sanitize("address", "undefined"))) long Sys(long number, long a = 0, long b = 0, long c = 0,
                                                              long d = 0) {
  long r = ::syscall(number, a, b, c, d);
  return r < 0 ? -errno : r;
}

__attribute__((no_sanitize("address", "undefined"))) void MoveFd(int from, int to) {
  if (from == to) {
    Sys(SYS_fcntl, to, F_SETFD, 0);  // a descriptor already in place loses close-on-exec only
    return;
  }
  Sys(SYS_dup3, from, to, 0);
}

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void ChildFail(ChildStart& start, int step,
                                                                                 long error) {
  start.failed_errno = static_cast<int>(-error);
  start.failed_step = step;
  for (;;) ::syscall(SYS_exit, 127);
}

// The child, from clone to exec. It runs on its own stack inside the parent's memory while the
// parent waits (CLONE_VFORK), so no page table is copied however large the tool has grown; it makes
// raw system calls only (no C library state, no sanitizer hooks).
__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* arg) {
  ChildStart& start = *static_cast<ChildStart*>(arg);
  // Nothing of the parent's may run here: every handler goes back to the default (ignored signals
  // stay ignored across exec, as with fork), and the pipe, interrupt and terminate signals are reset
  // outright, as git expects them. All signals are blocked until then.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (Sys(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), sizeof(unsigned long)) != 0) continue;
    bool reset = sig == SIGPIPE || sig == SIGINT || sig == SIGTERM;
    if (old.handler == SIG_DFL || (old.handler == SIG_IGN && !reset)) continue;
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    Sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof(unsigned long));
  }
  // A process group of its own: a Ctrl-C at the terminal reaches only this tool, which then
  // stops the whole group (git and the helpers it starts) itself.
  Sys(SYS_setpgid, 0, 0);
  // Should this tool die without stopping it, the child goes too.
  Sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (Sys(SYS_getppid) != start.parent) ::syscall(SYS_exit, 127);
  MoveFd(start.devnull, STDIN_FILENO);
  if (start.out_fd >= 0) MoveFd(start.out_fd, STDOUT_FILENO);
  if (start.err_fd >= 0) MoveFd(start.err_fd, STDERR_FILENO);
  // Only the three standard streams go to the child, whatever a library opened without
  // close-on-exec (old kernels without the flag leave that to the descriptors' own flags).
  Sys(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (start.cwd != nullptr) {
    long r = Sys(SYS_chdir, reinterpret_cast<long>(start.cwd));
    if (r != 0) ChildFail(start, 'C', r);
  }
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&start.mask), 0, NSIG / 8);
  long r = Sys(SYS_execve, reinterpret_cast<long>(start.program), reinterpret_cast<long>(start.argv),
               reinterpret_cast<long>(start.envp));
  ChildFail(start, 'E', r);
}

// The child's stack: it needs little (no C library calls), and a separate allocation keeps it
// apart from the parent's frames.
constexpr size_t kChildStack = 64 * 1024;

// Starts the child with clone(CLONE_VM | CLONE_VFORK); returns when it has exec'd or failed.
pid_t StartChild(ChildStart& start) {
  std::unique_ptr<char[]> stack(new char[kChildStack]);
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &start.mask);
  auto top = reinterpret_cast<uintptr_t>(stack.get() + kChildStack) & ~uintptr_t{15};
  pid_t pid = ::clone(ChildMain, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
  errno = saved;
  return pid;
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

std::string StopText(const base::StopToken& stop) { return console::StopReason(stop.Signal()); }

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
  Fd out_read, out_write, err_read, err_write;
  bool capture_out = spec.out == Output::Capture || spec.out == Output::Tee;
  bool capture_err = spec.err == Output::Capture || spec.err == Output::Tee;
  if ((capture_out && !MakePipe(out_read, out_write)) || (capture_err && !MakePipe(err_read, err_write))) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  int child_out = capture_out ? out_write.get() : (spec.out == Output::Discard ? devnull.get() : -1);
  int child_err = capture_err ? err_write.get() : (spec.err == Output::Discard ? devnull.get() : -1);

  if (spec.stop.ShouldStop()) return Fail(StopText(spec.stop));
  // Buffered console text must not be overtaken by the child's output.
  std::fflush(stdout);
  std::fflush(stderr);
  ChildStart start{};
  start.program = program->c_str();
  start.argv = argv.data();
  start.envp = spec.env ? envp.data() : environ;
  start.cwd = spec.cwd ? cwd.c_str() : nullptr;
  start.out_fd = child_out;
  start.err_fd = child_err;
  start.devnull = devnull.get();
  start.parent = ::getpid();
  pid_t pid = StartChild(start);
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  out_write.reset();
  err_write.reset();
  if (start.failed_step != 0) {
    // The child has already ended; reap it and say why it could not start.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (start.failed_step == 'C') return Fail("chdir " + cwd + ": " + std::strerror(start.failed_errno));
    return Fail("fork/exec " + *program + ": " + std::strerror(start.failed_errno));
  }
  // The child set its process group before exec, and the parent waited for that (CLONE_VFORK).
  GroupStopper stopper(pid, spec.stop);

  ProcessResult result;
  struct Stream {
    Fd* fd;
    std::string* sink;
    bool tee;
  };
  std::vector<Stream> streams;
  if (capture_out) streams.push_back({&out_read, &result.out, spec.out == Output::Tee});
  if (capture_err) streams.push_back({&err_read, &result.err, spec.err == Output::Tee});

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
