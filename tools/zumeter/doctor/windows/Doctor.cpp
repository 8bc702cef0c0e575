// zumeter doctor on Windows: the COM ports with their USB identity and driver (SetupAPI's Ports
// class, windows/PortsClass.h; the DOS device names for ports without a device entry), which one
// another program holds, the FTDI latency timer from the registry; then the search. What the
// answers mean is in Checks.h.

#include <windows.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Commands.h"
#include "Device.h"
#include "Exit.h"
#include "Output.h"
#include "windows/PortsClass.h"

namespace zumeter {

const char* const kDoctorHelp =
    "Say why a meter is not found, and what to do (exit 0 only when one answers): the COM ports, "
    "their USB identity, which one another program holds, the FTDI latency timer";

namespace {

using doctor::ComPort;
using doctor::Finding;
using doctor::PortOpen;
using doctor::Status;

using windows::utf8;

std::wstring wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.pop_back();
  return w;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::vector<ComPort> setupApiPorts() {
  std::vector<ComPort> out;
  for (auto& d : windows::portsClassDevices()) {
    ComPort p;
    p.name = upper(d.portName);
    if (!doctor::comNumber(p.name)) continue;  // LPT ports are of the class too
    p.instanceId = std::move(d.instanceId);
    p.friendlyName = d.friendlyName.empty() ? std::move(d.description) : std::move(d.friendlyName);
    p.manufacturer = std::move(d.manufacturer);
    p.service = std::move(d.service);
    if (d.latencyTimer) {
      p.latencyRead = true;
      p.latency = doctor::registryDword(d.latencyTimer->first, d.latencyTimer->second);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Every DOS device name there is, COMn among them.
std::vector<std::string> dosDeviceNames() {
  std::vector<wchar_t> buf(1 << 16);
  for (int tries = 0; tries < 4; ++tries) {
    const DWORD n = ::QueryDosDeviceW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n != 0) {
      std::vector<std::string> out;
      for (const wchar_t* p = buf.data(); p < buf.data() + n && *p != L'\0'; p += wcslen(p) + 1) out.push_back(utf8(p));
      return out;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    buf.resize(buf.size() * 4);
  }
  return {};
}

std::string dosTarget(const std::string& name) {
  wchar_t buf[1024] = {};
  if (::QueryDosDeviceW(wide(name).c_str(), buf, 1023) == 0) return {};
  return utf8(buf);
}

std::string systemMessage(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s = n != 0 ? utf8(text) : "error " + std::to_string(error);
  if (text != nullptr) ::LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

// Opened for this program alone, as the meter link opens it, and closed at once.
void tryOpen(ComPort& p) {
  const std::wstring path = L"\\\\.\\" + wide(p.name);
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    p.open = PortOpen::Free;
    return;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
    p.open = PortOpen::Held;
  } else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    p.open = PortOpen::Missing;
  } else {
    p.open = PortOpen::Failed;
    p.openError = systemMessage(error);
  }
}

// `named`: the devices the options name; without any, every port is tried, as the search does.
std::vector<ComPort> comPorts(const std::vector<std::string>& named) {
  std::vector<ComPort> ports = setupApiPorts();
  for (const auto& name : dosDeviceNames()) {
    if (!doctor::comNumber(name)) continue;
    const std::string n = upper(name);
    if (std::none_of(ports.begin(), ports.end(), [&](const ComPort& p) { return p.name == n; })) {
      ComPort p;
      p.name = n;
      ports.push_back(std::move(p));
    }
  }
  for (auto& p : ports) {
    p.target = dosTarget(p.name);
    const std::string device = R"(\\.\)" + p.name;
    if (named.empty() || std::any_of(named.begin(), named.end(),
                                     [&](const std::string& d) { return upper(canonicalDevice(d)) == device; }))
      tryOpen(p);
  }
  return ports;
}

}  // namespace

void runDoctor(Session& s, const DoctorOptions& o, std::ostream& out) {
  if (!o.root.empty()) throw fail::failure("--root reads a made-up Linux system; there is none on Windows", "");
  std::vector<Finding> findings = doctor::serialFindings(comPorts(s.namedDevices()));
  if (s.options().hid.empty())
    findings.push_back(
        {Status::Info, "hid", "", "USB-HID not searched: no ids given", "give the meter's ids with --hid VID:PID"});
  doctor::printHeader(out, s);
  doctor::print(out, findings, s);

  doctor::searchAndEnd(s, std::move(findings), std::nullopt, out);
}

}  // namespace zumeter
