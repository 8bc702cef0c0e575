#include "ZUDrvNet/link/zuDevice.h"

#include "ZUDrvNet/ports/HID.h"
#include "ZUDrvNet/ports/RS232.h"

namespace ZU_RPC {

zuDevice::zuDevice()
    : pRS232(std::make_unique<ZURS232::RS232>()), pHID(std::make_unique<ZURS232::HID>()), m_active(pRS232.get()) {}

zuDevice::~zuDevice() = default;

std::uint8_t zuDevice::open(std::uint8_t port, std::int32_t baud) { return pRS232->Open(port, baud) ? 1 : 0; }

bool zuDevice::openPath(const std::string& path, std::int32_t baud) { return pRS232->OpenPath(path, baud); }

bool zuDevice::findTheHid() {
  m_usb = pHID->FindTheHid();
  m_active = m_usb ? static_cast<ZURS232::Port*>(pHID.get()) : pRS232.get();
  return m_usb;
}

void zuDevice::useSerialPort() {
  m_usb = false;
  m_active = pRS232.get();
}

void zuDevice::close() {
  m_active->Close();
  useSerialPort();
}

bool zuDevice::write(std::span<const std::uint8_t> txbuf) { return m_active->Write(txbuf); }

bool zuDevice::read(std::span<std::uint8_t> rxbuf) { return m_active->Read(rxbuf); }

bool zuDevice::opened() { return m_active->Opened(); }

void zuDevice::purgeComm() { m_active->PurgeComm(); }

void zuDevice::setWaitTime(std::int32_t mSec) { (void)m_active->SetWaitTime(mSec); }

std::int32_t zuDevice::getTimeout() { return m_active->getTimeout(); }

void zuDevice::expect(std::size_t bytes) { m_active->Expect(bytes); }

ZURS232::IoResult zuDevice::lastIoError() { return m_active->LastError(); }

}  // namespace ZU_RPC
