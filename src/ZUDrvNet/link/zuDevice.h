#pragma once
// Holds the serial and the USB-HID port and forwards every port operation to the active one. The
// ports belong to the link core this object is the described face of.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ZUDrvNet/ports/Transport.h"

namespace zudrv::core {
class Link;
}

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
  bool findTheHid();                                          // always the HID port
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

  zudrv::core::Link& core() const { return *m_core; }
  // Records hold it weakly: they outlive the meter without reaching it.
  std::shared_ptr<zudrv::core::Link> m_core;
};

}  // namespace ZU_RPC
