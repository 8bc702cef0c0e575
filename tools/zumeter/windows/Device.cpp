#include "Device.h"

#include <windows.h>

#include <algorithm>
#include <cctype>

#include "ZUDrvNet/ports/RS232.h"
#include "zusim/Loopback.h"

namespace zumeter {

const char* const kExampleDevice = "COM3";
const char* const kDeviceWord = "COMn";

namespace {

constexpr const char* kDevicePrefix = R"(\\.\)";
// --simulate serves its meter on this port number, as the POSIX build does on its pty.
constexpr int kSimulatorPort = 1;

// "COM5" of "\\.\COM5" or "COM5"; empty for anything that is not a device name.
std::string dosName(const std::string& path) {
  std::string name = path.rfind(kDevicePrefix, 0) == 0 ? path.substr(4) : path;
  if (name.empty() || name.find_first_of(R"(\/:)") != std::string::npos) return {};
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

class LoopbackPort final : public SimulatedPort {
 public:
  explicit LoopbackPort(std::shared_ptr<zusim::Meter> meter)
      : path_(zusim::attachLoopback(kSimulatorPort, std::move(meter))) {}
  ~LoopbackPort() override { zusim::detachLoopback(kSimulatorPort); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  [[nodiscard]] const std::string& devicePath() const override { return path_; }

 private:
  std::string path_;
};

}  // namespace

bool deviceExists(const std::string& path) {
  if (const std::string name = dosName(path); !name.empty()) {
    char target[1024];
    return ::QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
  }
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string canonicalDevice(const std::string& path) {
  if (!deviceExists(path)) return {};
  const std::string name = dosName(path);
  return name.empty() ? path : kDevicePrefix + name;
}

void checkDevice(const std::string& path, std::int32_t baud) {
  // Opened the way the library opens it (without sharing), so that a port another program holds
  // shows as busy. COM ports carry no per-user permission: a refused open is a port in use.
  switch (ZURS232::RS232::Probe(path, baud)) {
    case ZURS232::IoResult::Ok:
      return;
    case ZURS232::IoResult::Missing:
      throw fail::deviceMissing(path);
    case ZURS232::IoResult::Busy:
    case ZURS232::IoResult::AccessDenied:
      throw fail::deviceBusy(path);
    case ZURS232::IoResult::NotADevice:
      throw fail::notASerialDevice(path);
    default:
      throw fail::cannotOpen(path, "it does not take " + std::to_string(baud) + " baud 8N1");
  }
}

std::optional<ToolError> refusedAfterSearch(const std::string&) {
  // COM ports carry no per-user permission; a port in use is skipped by the search like a missing one.
  return std::nullopt;
}

std::vector<Holder> otherHolders(const std::string&) {
  // A COM port opens for one program only: another holder shows as a busy port instead.
  return {};
}

std::string holderList(const std::vector<Holder>& holders) {
  std::string who;
  for (const auto& h : holders) who += (who.empty() ? "" : ", ") + h.text();
  return who;
}

std::unique_ptr<SimulatedPort> serveSimulator(std::shared_ptr<zusim::Meter> meter) {
  return std::make_unique<LoopbackPort>(std::move(meter));
}

}  // namespace zumeter
