// zumeter doctor on Windows: the COM ports with their USB identity and driver (SetupAPI, the DOS
// device names for ports without a device entry), which one another program holds, the FTDI
// latency timer from the registry; then the search. What the answers mean is in Checks.h.

// windows.h first: setupapi.h needs its types.
#include <windows.h>
// clang-format off: keep after windows.h
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Commands.h"
#include "Device.h"
#include "Exit.h"
#include "Output.h"

namespace zumeter {

const char* const kDoctorHelp =
    "Say why a meter is not found, and what to do (exit 0 only when one answers): the COM ports, "
    "their USB identity, which one another program holds, the FTDI latency timer";

namespace {

using doctor::ComPort;
using doctor::Finding;
using doctor::PortOpen;
using doctor::Status;

// The Ports (COM & LPT) device setup class.
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string utf8(const wchar_t* w, int length = -1) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, length, s.data(), n, nullptr, nullptr);
  if (length < 0) s.pop_back();  // the terminating zero
  return s;
}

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

std::string property(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD what) {
  wchar_t buf[512] = {};
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &dev, what, nullptr, reinterpret_cast<BYTE*>(buf),
                                           sizeof buf - sizeof(wchar_t), nullptr))
    return {};
  return utf8(buf);
}

// A value of the device's hardware key (Device Parameters): its type and bytes, or nothing.
std::optional<std::pair<DWORD, std::vector<std::uint8_t>>> value(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size > 4096)
    return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  if (::RegQueryValueExW(key, name, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  bytes.resize(size);
  return std::make_pair(type, std::move(bytes));
}

std::vector<ComPort> setupApiPorts() {
  std::vector<ComPort> out;
  HDEVINFO set = ::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    ComPort p;
    wchar_t id[512] = {};
    if (::SetupDiGetDeviceInstanceIdW(set, &dev, id, 511, nullptr)) p.instanceId = utf8(id);
    p.friendlyName = property(set, dev, SPDRP_FRIENDLYNAME);
    if (p.friendlyName.empty()) p.friendlyName = property(set, dev, SPDRP_DEVICEDESC);
    p.manufacturer = property(set, dev, SPDRP_MFG);
    p.service = property(set, dev, SPDRP_SERVICE);
    HKEY key = ::SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    if (const auto name = value(key, L"PortName"); name && name->first == REG_SZ && name->second.size() >= 2)
      p.name = upper(utf8(reinterpret_cast<const wchar_t*>(name->second.data()),
                          static_cast<int>(wcsnlen(reinterpret_cast<const wchar_t*>(name->second.data()),
                                                   name->second.size() / sizeof(wchar_t)))));
    if (const auto latency = value(key, L"LatencyTimer")) {
      p.latencyRead = true;
      p.latency = doctor::registryDword(latency->first, latency->second);
    }
    ::RegCloseKey(key);
    if (doctor::comNumber(p.name)) out.push_back(std::move(p));  // LPT ports are of the class too
  }
  ::SetupDiDestroyDeviceInfoList(set);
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
