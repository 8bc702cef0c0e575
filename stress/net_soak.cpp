// zudrvnet_netsoak: memory and time over long sessions, where a unit test would have to time.
//
//   zudrvnet_netsoak hostile [--seconds N]   every hostile server of tests/support/HostileServer.h,
//       each for N seconds (default 10) at the library's real time-outs: the open, then exchanges
//       (purge, packet, reply) for as long as the port stays open, and a search on a flooding
//       server. Prints the longest call and this process's RSS after each.
//   zudrvnet_netsoak sim [--seconds N] [--sim PATH]   zumeter-sim (the one built with this
//       program unless PATH is given) fed frames on its pseudo-terminal as fast as it answers, for
//       N seconds (default 60); prints its RSS as the frames add up.
//
// Exit status 0 when every call ended within its time-out and a second, and RSS stayed within
// kRssGrowthKb of where it settled; 1 otherwise; 2 for bad arguments. The RSS figures mean
// something in a build without sanitizers only: AddressSanitizer keeps freed memory back.

#include <ZUDrvNet/ZUDrvNet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ZUDrvNet/ports/net/NetSerial.h"
#include "support/HostileServer.h"
#include "zusim/Meter.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zutest::Hostile;
using zutest::HostileServer;

// How much a process may grow after its first sample: a bounded buffer fills early, a leak does not stop.
constexpr long kRssGrowthKb = 4096;

long rssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      f >> kb;
      return kb;
    }
  }
  return -1;
}

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Case {
  const char* name;
  Hostile how;
  const char* scheme;
};

const Case kCases[] = {
    {"random bytes (rfc2217)", Hostile::RandomBytes, "rfc2217"},
    {"IAC flood (rfc2217)", Hostile::IacFlood, "rfc2217"},
    {"sub-negotiation without end", Hostile::SubWithoutEnd, "rfc2217"},
    {"reset after accept", Hostile::ResetAfterAccept, "rfc2217"},
    {"silent server", Hostile::Silent, "rfc2217"},
    {"negotiation then flood", Hostile::NegotiateThenFlood, "rfc2217"},
    {"negotiation then commands", Hostile::NegotiateThenCommands, "rfc2217"},
    {"random bytes (tcp)", Hostile::RandomBytes, "tcp"},
};

int hostile(int seconds) {
  bool clean = true;
  const long start = rssKb(::getpid());
  std::printf("%-30s %8s %10s %12s %12s %10s\n", "server", "opens", "calls", "longest ms", "sent MB", "RSS kB");
  for (const auto& c : kCases) {
    HostileServer server(c.how);
    const auto until = SteadyClock::now() + std::chrono::seconds(seconds);
    int opens = 0;
    long calls = 0;
    double longest = 0;
    double limit = 0;
    while (SteadyClock::now() < until) {
      auto t = SteadyClock::now();
      auto port = ZURS232::net::openNetworkPort(server.url(c.scheme), 9600);
      longest = std::max(longest, ms(SteadyClock::now() - t));
      limit = std::max(limit, ms(ZURS232::net::kOpenTimeout + 1s));
      if (!port) continue;
      ++opens;
      while (SteadyClock::now() < until) {
        t = SteadyClock::now();
        port->purge();
        const std::array<std::uint8_t, 4> packet{0, 0, 0, 0xFF};
        const auto wrote = port->write(packet);
        std::array<std::uint8_t, 5> reply{};
        const auto read = port->read(reply, 1500ms);
        calls += 3;
        longest = std::max(longest, ms(SteadyClock::now() - t));
        limit = std::max(limit, ms(ZURS232::net::kPurgeAnswerWait + ZURS232::net::kWriteTimeout * 2 + 1500ms + 1s));
        if (wrote == ZURS232::IoResult::Disconnected || read == ZURS232::IoResult::Disconnected) break;
      }
    }
    const long rss = rssKb(::getpid());
    const bool ok = longest <= limit && rss - start <= kRssGrowthKb;
    clean = clean && ok;
    std::printf("%-30s %8d %10ld %12.0f %12.1f %10ld%s\n", c.name, opens, calls, longest,
                static_cast<double>(server.sent()) / 1e6, rss, ok ? "" : "  <- over");
  }

  // A search on a flooding server, at the library's real pauses; the other ports name no device.
  HostileServer server(Hostile::NegotiateThenFlood);
  for (std::int32_t p = 0; p < ZURS232::kPortCount; ++p)
    ZURS232::RS232::SetDevicePath(p, "/nonexistent/ttyZU" + std::to_string(p));
  ZURS232::RS232::SetDevicePath(1, server.url("rfc2217"));
  double took = 0;
  {
    tavo::netMeter meter;
    const auto t = SteadyClock::now();
    const auto found = meter.FindMeter(1, 9600);
    took = ms(SteadyClock::now() - t);
    std::printf("find on a flooding server: %s after %.0f ms\n", found ? "found (!)" : "no meter", took);
    clean = clean && found == 0 && took < ms(ZURS232::net::kOpenTimeout + 5s);
  }
  return clean ? 0 : 1;
}

// zumeter-sim, its pseudo-terminal path read from its first line.
struct Sim {
  pid_t pid = -1;
  std::string pty;
};

Sim startSim(const std::string& exe) {
  int out[2];
  if (::pipe(out) != 0) return {};
  Sim s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') s.pty += c;
  ::close(out[0]);
  return s;
}

int sim(int seconds, const std::string& exe) {
  const Sim s = startSim(exe);
  const int fd = s.pty.empty() ? -1 : ::open(s.pty.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) {
    std::fprintf(stderr, "zudrvnet_netsoak: zumeter-sim (%s) did not start\n", exe.c_str());
    return 1;
  }
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  // The zero packet and the status query in turn: each is a frame the meter records and answers.
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 64; ++i) burst.insert(burst.end(), {0, 0, 0, 0xFF, 0, 0, 1, 0xFE});
  const std::size_t answerBytes = 64 * (1 + 5);
  std::uint64_t frames = 0;
  long first = -1;
  long last = 0;
  long peak = 0;
  std::printf("%10s %12s %10s\n", "seconds", "frames", "RSS kB");
  const auto start = SteadyClock::now();
  auto nextSample = start + 1s;
  while (SteadyClock::now() - start < std::chrono::seconds(seconds)) {
    if (::write(fd, burst.data(), burst.size()) != static_cast<ssize_t>(burst.size())) break;
    std::size_t got = 0;
    std::array<std::uint8_t, 512> buf{};
    while (got < answerBytes) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const auto n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    frames += 128;
    if (SteadyClock::now() >= nextSample) {
      nextSample += 5s;
      last = rssKb(s.pid);
      if (first < 0 && frames > zusim::Meter::kReceivedKept) first = last;
      peak = std::max(peak, last);
      std::printf("%10.0f %12llu %10ld\n", std::chrono::duration<double>(SteadyClock::now() - start).count(),
                  static_cast<unsigned long long>(frames), last);
      std::fflush(stdout);
    }
  }
  ::close(fd);
  ::kill(s.pid, SIGTERM);
  ::waitpid(s.pid, nullptr, 0);
  const long growth = first < 0 ? 0 : peak - first;
  std::printf("zumeter-sim: %llu frames, RSS %ld kB once its record was full, at most %ld kB after (%+ld kB)\n",
              static_cast<unsigned long long>(frames), first, peak, growth);
  return first >= 0 && growth <= kRssGrowthKb ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || (args[0] != "hostile" && args[0] != "sim")) {
    std::fprintf(stderr, "usage: zudrvnet_netsoak hostile|sim [--seconds N] [--sim PATH]\n");
    return 2;
  }
  int seconds = args[0] == "sim" ? 60 : 10;
  std::string exe = ZUMETER_SIM_PATH;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds")
      seconds = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--sim")
      exe = args[i + 1];
    else
      return 2;
  }
  if (seconds <= 0) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  return args[0] == "hostile" ? hostile(seconds) : sim(seconds, exe);
}
