// Child processes forked from a test, running a function of the test's
// (POSIX), and pipes to pace them. A child never returns into the test's
// code: it ends with _exit and the function's result, and dies with the
// test's process, so that a failed or killed test leaves no process behind.
#ifndef QKBTREE_TESTS_FORKED_CHILD_H
#define QKBTREE_TESTS_FORKED_CHILD_H

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace qkbt_test {

class ForkedChild {
 public:
  ForkedChild() = default;
  // Forks; the child runs body and ends with _exit(body()). Fork before
  // this process opens an index: a child must not inherit open handles.
  explicit ForkedChild(const std::function<int()>& body) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);  // the test died in between
      ::_exit(body());
    }
  }
  ~ForkedChild() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::kill(pid_, SIGCONT);
      Reap(0);
    }
  }
  ForkedChild(ForkedChild&& other) noexcept { *this = std::move(other); }
  // Takes other's child; a child this one still runs is killed first.
  ForkedChild& operator=(ForkedChild&& other) noexcept {
    if (this != &other) {
      Kill();
      pid_ = std::exchange(other.pid_, -1);
      status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
  }

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && !status_.has_value(); }
  void Signal(int sig) const {
    if (running()) ::kill(pid_, sig);
  }

  // Waits up to timeout for the child's end: its wait status, or nothing
  // when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      Reap(WNOHANG);
      if (!running() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
  }
  // Kills the child (SIGKILL) and waits for its end.
  void Kill() {
    Signal(SIGKILL);
    Signal(SIGCONT);
    if (running()) Reap(0);
  }

  // Whether the child ended with _exit(0).
  bool Succeeded() const { return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0; }
  bool KilledBy(int sig) const {
    return status_ && WIFSIGNALED(*status_) && WTERMSIG(*status_) == sig;
  }
  // How the child ended, for a message.
  std::string Outcome() const {
    const std::string who = "process " + std::to_string(pid_);
    if (!status_) return who + " still runs";
    if (WIFEXITED(*status_)) return who + " exited with " + std::to_string(WEXITSTATUS(*status_));
    if (WIFSIGNALED(*status_)) return who + " was killed by " + ::strsignal(WTERMSIG(*status_));
    return who + " ended with wait status " + std::to_string(*status_);
  }

 private:
  void Reap(int flags) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, flags)) < 0 && errno == EINTR) {
    }
    if (got == pid_) status_ = status;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A pipe for single bytes from one process to another. Both processes hold
// both ends; a byte sent is received once.
class BytePipe {
 public:
  BytePipe() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~BytePipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  bool Send(char byte) const { return ::write(fds_[1], &byte, 1) == 1; }
  // The next byte, waiting up to timeout for it; nothing when none came.
  std::optional<char> Receive(std::chrono::milliseconds timeout) const {
    pollfd p{fds_[0], POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    char byte = 0;
    if (ready != 1 || ::read(fds_[0], &byte, 1) != 1) return std::nullopt;
    return byte;
  }

 private:
  int fds_[2];
};

}  // namespace qkbt_test

#endif  // QKBTREE_TESTS_FORKED_CHILD_H
