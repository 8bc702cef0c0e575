#pragma once
// Holds the serial and the USB-HID port and forwards every port operation to the active one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ZUDrvNet/ports/Transport.h"

namespace ZURS232 {
class Port;
class RS232;
class HID;
}  // namespace ZURS232

namespace ZU_RPC {

class zuDevice {
 public:
  virtual ~zuDevice();
  zuDevice(const zuDevice&) = delete;
  zuDevice& operator=(const zuDevice&) = delete;

 protected:
  zuDevice();

  std::uint8_t open(std::uint8_t port, std::int32_t baud);    // always the serial port
  bool openPath(const std::string& path, std::int32_t baud);  // the serial port, on one named device
  bool findTheHid();                                          // always the HID port; sets m_usb
  void close();
  bool write(std::span<const std::uint8_t> txbuf);
  bool read(std::span<std::uint8_t> rxbuf);
  bool opened();
  void purgeComm();
  void setWaitTime(std::int32_t mSec);
  std::int32_t getTimeout();
  // The next read is followed at once by reads of `bytes` more (the port may collect them at once).
  void expect(std::size_t bytes);
  // Why the active port's last open, read or write failed.
  ZURS232::IoResult lastIoError();
  // Makes the serial port the active one (before a serial search).
  void useSerialPort();

  bool m_usb = false;

 private:
  std::unique_ptr<ZURS232::RS232> pRS232;
  std::unique_ptr<ZURS232::HID> pHID;
  ZURS232::Port* m_active;  // the HID port while m_usb is set, else the serial one
};

}  // namespace ZU_RPC
