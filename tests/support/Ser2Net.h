#pragma once
// Debian's ser2net, started for one test or benchmark on 127.0.0.1: each bridge serves one serial
// device on a TCP port of its own, raw or telnet(rfc2217). Linux only (it waits for the listening
// sockets in /proc/net/tcp rather than connecting, so that no probe connection takes the port first).
// ZUTEST_NEED_SER2NET() is for tests only and needs gtest included first.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zutest {

class Ser2Net {
 public:
  struct Bridge {
    std::string device;
    bool rfc2217 = false;
    bool chardelay = true;  // ser2net's default
  };

  static constexpr const char* kProgram = "/usr/sbin/ser2net";

  static bool installed() { return ::access(kProgram, X_OK) == 0; }

  // `workDir` holds its configuration and pid files (a folder that ends in a slash).
  Ser2Net(std::vector<Bridge> bridges, std::string workDir)
      : bridges_(std::move(bridges)), workDir_(std::move(workDir)) {
    // A port found free may be taken by another test before ser2net binds it: try again then.
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) start();
  }
  ~Ser2Net() { stop(); }
  Ser2Net(const Ser2Net&) = delete;
  Ser2Net& operator=(const Ser2Net&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] std::uint16_t port(std::size_t i) const { return ports_.at(i); }
  [[nodiscard]] std::string url(std::size_t i) const {
    return std::string(bridges_.at(i).rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(ports_.at(i));
  }

  // A plain TCP client of bridge `i`, as another user of the server; -1 when it did not connect.
  [[nodiscard]] int connectClient(std::size_t i) const {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port(i));
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    if (s >= 0) ::close(s);
    return -1;
  }
  // Waits (a few seconds at most) until a client of bridge `i` is sent ser2net's refusal of a
  // device that another connection holds: the gate before a test of that refusal.
  [[nodiscard]] bool refusesClients(std::size_t i) const {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int s = connectClient(i);
      if (s < 0) return false;
      const timeval wait{0, 200'000};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string got;
      char buf[256];
      for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
      ::close(s);
      if (got.find("Port's device already in use") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    passOnLog();
  }

  // A TCP port on 127.0.0.1 that nobody listens on just now.
  static std::uint16_t freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(s);
    return port;
  }

 private:
  void start() {
    const std::string dir = workDir_ + "ser2net_" + std::to_string(::getpid()) + "_" + std::to_string(serial_++);
    const std::string config = dir + ".yaml";
    const std::string pidFile = dir + ".pid";
    logFile_ = dir + ".log";
    const std::string& logFile = logFile_;
    ports_.clear();
    std::ofstream yaml(config);
    for (std::size_t i = 0; i < bridges_.size(); ++i) {
      ports_.push_back(freePort());
      yaml << "connection: &bridge" << i << "\n"
           << "  accepter: " << (bridges_[i].rfc2217 ? "telnet(rfc2217),tcp" : "tcp") << ",127.0.0.1," << ports_[i]
           << "\n"
           << "  connector: serialdev," << bridges_[i].device << ",9600n81,local\n"
           << "  options:\n    kickolduser: true\n"
           << (bridges_[i].chardelay ? "" : "    chardelay: false\n");
    }
    yaml.close();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // ser2net 4.3 says "Unable to start mdns: Out of memory" at every start on a machine without
      // Avahi, before it reads any configuration, so no option quiets it; what it says goes to a
      // log beside the configuration instead, and any other line of it is passed on when it stops.
      const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (log >= 0) ::dup2(log, STDERR_FILENO);
      const char* argv[] = {kProgram, "-n", "-u", "-c", config.c_str(), "-P", pidFile.c_str(), nullptr};
      ::execv(kProgram, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    if (pid < 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {  // it failed: most likely a port taken meanwhile
        passOnLog();
        return;
      }
      if (allListening()) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // What ser2net said, but its word about mDNS.
  void passOnLog() const {
    std::ifstream in(logFile_);
    for (std::string line; std::getline(in, line);)
      if (line.find("Unable to start mdns") == std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
  }

  bool allListening() const {
    std::ifstream in("/proc/net/tcp");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto p : ports_) {
      char local[32];
      std::snprintf(local, sizeof local, "0100007F:%04X 00000000:0000 0A", p);
      if (text.find(local) == std::string::npos) return false;
    }
    return true;
  }

  std::vector<Bridge> bridges_;
  std::string workDir_;
  std::vector<std::uint16_t> ports_;
  std::string logFile_;
  pid_t pid_ = -1;
  int serial_ = 0;
};

// ser2net is a test dependency (scripts/deps.sh installs it); CI must not pass without it.
#define ZUTEST_NEED_SER2NET()                                                             \
  do {                                                                                    \
    if (!::zutest::Ser2Net::installed()) {                                                \
      if (std::getenv("CI")) FAIL() << "ser2net is not installed (scripts/deps.sh test)"; \
      GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh test installs it)";      \
    }                                                                                     \
  } while (0)

}  // namespace zutest
