/*
 * Starts programs for tests. The Child constructor builds argv, environment and stream descriptors
 * before forking; the child moves them onto descriptors 0 to 2, sets the file limit and directory,
 * then execs. ChildSide closes every child-only descriptor in the parent when the constructor
 * returns or throws, so the parent keeps only the pipes' read ends. run calls read_pipes before
 * wait, so a child blocked on a full pipe cannot stall the wait. The destructor kills and reaps a
 * child still running.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kavlo::test {

// Entries without '=' are dropped, and emplace keeps the first of duplicate names; `changes` then
// overwrite, so {"HOME": "/tmp"} replaces any existing HOME.
std::map<std::string, std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  for (const auto& [k, v] : changes) env[k] = v;
  return env;
}

std::filesystem::path find_program(std::string_view name) {
  auto runnable = [](const std::filesystem::path& p) {
    std::error_code ec;
    return ::access(p.c_str(), X_OK) == 0 && !std::filesystem::is_directory(p, ec);
  };
  if (name.empty()) return {};
  // A name containing a slash is never searched for; it is returned only when executable and not a
  // directory.
  if (name.find('/') != std::string_view::npos) return runnable(name) ? std::filesystem::path(name) : std::filesystem::path();
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0;;) {
    size_t end = dirs.find(':', start);
    // An empty PATH element, as in "/bin::/usr/bin", yields the bare name, a path relative to the
    // working directory.
    std::filesystem::path p = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (runnable(p)) return p;
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

namespace {

// A child ended by SIGKILL (9) gives 137, which cannot collide with a normal exit status.
int decode(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

// Descriptors meant for the child only: the parent closes them after the fork, or on a throw.
struct ChildSide {
  std::vector<int> fds;
  ~ChildSide() {
    for (int fd : fds) ::close(fd);
  }
  // Every failing call passes -1 through here, so open, pipe2 and fork failures all throw with
  // errno's text.
  int keep(int fd) {
    if (fd < 0) throw std::runtime_error("child process: " + std::string(std::strerror(errno)));
    fds.push_back(fd);
    return fd;
  }
};

}  // namespace

Child::Child(std::vector<std::string> argv, ChildOptions opts) : stop_signal_(opts.stop_signal) {
  if (argv.empty()) throw std::invalid_argument("child process: empty argv");
  // Everything the child needs is built here, before the fork.
  std::string program = find_program(argv[0]).string();
  // An unresolved name is passed to execve as given; if that fails the child exits with 127.
  if (program.empty()) program = argv[0];
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  if (opts.env) {
    for (const auto& [k, v] : *opts.env) env_s.push_back(k + "=" + v);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // envp points into env_s, so both must outlive the fork.
  char** const child_env = opts.env ? envp.data() : environ;
  const std::string cwd = opts.cwd.string();

  ChildSide side;
  int pipe_out = -1, pipe_err = -1;  // the parent's read ends
  // Inherit and SameAsOut give -1, which redirect skips, so the child keeps its own descriptor or
  // later duplicates standard output.
  auto source = [&](const Stream& s, bool input, int* read_end) {
    switch (s.kind) {
      case Stream::Kind::Null:
        return side.keep(::open("/dev/null", O_RDWR | O_CLOEXEC));
      case Stream::Kind::File:
        return side.keep(input ? ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC)
                               : ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      case Stream::Kind::Pipe: {
        if (input) throw std::invalid_argument("child process: standard input cannot be a pipe");
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) side.keep(-1);
        *read_end = p[0];
        return side.keep(p[1]);
      }
      default:
        return -1;
    }
  };
  try {
    const int in = source(opts.in, true, nullptr);
    const int out = source(opts.out, false, &pipe_out);
    const int err = source(opts.err, false, &pipe_err);
    const bool err_to_out = opts.err.kind == Stream::Kind::SameAsOut;

    pid_ = ::fork();
    if (pid_ < 0) side.keep(-1);
    if (pid_ == 0) {
      auto redirect = [](int from, int to) {
        if (from < 0) return;
        // When open or pipe2 already returned the target number (0 to 2 were closed), dup2 would
        // do nothing and O_CLOEXEC would close it at exec.
        if (from == to)
          ::fcntl(to, F_SETFD, 0);  // keep it across exec
        else
          ::dup2(from, to);
      };
      redirect(in, 0);
      redirect(out, 1);
      redirect(err_to_out ? 1 : err, 2);
      if (opts.max_files != 0) {
        rlimit rl{opts.max_files, opts.max_files};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      // The child never returns from this block, so `side` is never destroyed in it.
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(program.c_str(), args.data(), child_env);
      ::_exit(127);
    }
  } catch (...) {
    // Only the read ends need closing here; ChildSide's destructor handles the rest.
    if (pipe_out >= 0) ::close(pipe_out);
    if (pipe_err >= 0) ::close(pipe_err);
    throw;
  }
  out_fd_ = pipe_out;
  err_fd_ = pipe_err;
}

Child::~Child() {
  if (running()) {
    ::kill(pid_, stop_signal_);
    wait();
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Child::signal(int sig) const {
  // Once reaped the pid may belong to someone else.
  if (running()) ::kill(pid_, sig);
}

int Child::wait() {
  int st = 0;
  // Only EINTR retries; any other waitpid error leaves status_ at -1, which is returned.
  while (running()) {
    if (::waitpid(pid_, &st, 0) == pid_)
      status_ = decode(st);
    else if (errno != EINTR)
      break;
  }
  return status_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = decode(st);
      break;
    }
    // Polled every 10 ms, so the result can arrive up to one interval late.
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Child::read_pipes(std::string* out, std::string* err) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int* owned[2] = {&out_fd_, &err_fd_};
  for (;;) {
    if (fds[0].fd < 0 && fds[1].fd < 0) return;
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        if (sinks[i] != nullptr) sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = *owned[i] = -1;
      }
    }
  }
}

RunResult run(std::vector<std::string> argv, ChildOptions opts) {
  Child c(std::move(argv), std::move(opts));
  RunResult r;
  c.read_pipes(&r.out, &r.err);
  r.status = c.wait();
  return r;
}

// For "VmRSS:\t  1234 kB", stol skips the spaces and stops at " kB", giving 1234.
long status_field(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

}  // namespace kavlo::test
