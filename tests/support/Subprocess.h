#pragma once
// A built program of ours run by a test: its stdout read line by line while it runs, its stderr
// kept in a file, its exit status. POSIX only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zutest {

class Subprocess {
 public:
  Subprocess(std::string exe, std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    errPath_ = ::testing::TempDir() + "subprocess_err_" + std::to_string(::getpid()) + "_" + std::to_string(serial()++);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int e = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      std::vector<char*> argv;
      argv.push_back(exe.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Subprocess() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // The next line of stdout; empty at its end or after ten seconds without one.
  std::string line() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string l = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return l;
      }
      if (std::chrono::steady_clock::now() > until) {
        ended_ = true;  // a program that hangs ends the listing too
        return {};
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        return {};
      }
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Every line of stdout up to its end.
  std::vector<std::string> lines() {
    std::vector<std::string> all;
    for (std::string l = line(); !ended_ || !l.empty(); l = line()) all.push_back(l);
    return all;
  }
  // The exit status (128 when killed), after SIGTERM when `stop`.
  int wait(bool stop = false) {
    if (stop) ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return status_;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  std::string err() const {
    std::ifstream f(errPath_);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string buffered_;
  bool ended_ = false;
  std::string errPath_;
};

// What a program that ran to its end said.
struct Outcome {
  int status = -1;
  std::vector<std::string> out;  // its stdout, a line each
  std::string err;
};

inline Outcome run(const std::string& exe, const std::vector<std::string>& args) {
  Subprocess p(exe, args);
  Outcome r;
  r.out = p.lines();
  r.status = p.wait();
  r.err = p.err();
  return r;
}

}  // namespace zutest
