#pragma once
// USB-HID link of the meter, through a HID-to-UART bridge.
//
// Report framing (the common bridge convention): every report is 64 bytes; its first byte, the
// report id, is the number of payload bytes that follow (1 to 63). Incoming reports are framed the
// same way.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ZUDrvNet/ports/Port.h"

namespace ZURS232 {

// The few hidapi calls the HID class makes, so that tests can stand in for a device.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // hid_write: the bytes written, or -1.
  virtual int write(std::span<const std::uint8_t> report) = 0;
  // hid_read_timeout: the bytes read (0 on time-out), or -1.
  virtual int readTimeout(std::span<std::uint8_t> report, int milliseconds) = 0;
};

class HidApi {
 public:
  virtual ~HidApi() = default;
  // hid_open: nullptr when no such device can be opened.
  virtual std::unique_ptr<HidDevice> open(std::uint16_t vendorId, std::uint16_t productId) = 0;
};

class HID : public Port {
 public:
  HID();
  ~HID() override;

  // Opens the device with the ids set by SetDeviceIds; false (touching nothing) while none are set.
  bool FindTheHid();

  static void SetDeviceIds(std::uint16_t vendorId, std::uint16_t productId);
  // Forgets the ids again, so that FindTheHid touches no device.
  static void ClearDeviceIds();
  // Replaces the hidapi calls (tests, the simulator); nullptr restores hidapi.
  static void SetApi(std::shared_ptr<HidApi> api);

  static constexpr std::size_t kReportSize = 64;
};

// The bridge framing over one opened device, as a transport of its own.
std::unique_ptr<Transport> makeHidBridge(std::unique_ptr<HidDevice> device);

}  // namespace ZURS232
