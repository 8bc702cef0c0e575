#include "ZUDrvNet/link/zuDevice.h"

#include "ZUDrvNet/ports/HID.h"
#include "ZUDrvNet/ports/RS232.h"

namespace ZU_RPC {

zuDevice::zuDevice() : pRS232(std::make_unique<ZURS232::RS232>()), pHID(std::make_unique<ZURS232::HID>()) {}

zuDevice::~zuDevice() = default;

std::uint8_t zuDevice::open(std::uint8_t port, std::int32_t baud) { return pRS232->Open(port, baud) ? 1 : 0; }

bool zuDevice::findTheHid() {
  m_usb = pHID->FindTheHid();
  return m_usb;
}

void zuDevice::close() {
  if (m_usb) {
    pHID->Close();
    m_usb = false;
  } else {
    pRS232->Close();
  }
}

bool zuDevice::write(std::span<const std::uint8_t> txbuf) { return m_usb ? pHID->Write(txbuf) : pRS232->Write(txbuf); }

bool zuDevice::read(std::span<std::uint8_t> rxbuf) { return m_usb ? pHID->Read(rxbuf) : pRS232->Read(rxbuf); }

bool zuDevice::opened() { return m_usb ? pHID->Opened() : pRS232->Opened(); }

void zuDevice::purgeComm() {
  if (m_usb) {
    pHID->PurgeComm();
  } else {
    pRS232->PurgeComm();
  }
}

void zuDevice::setWaitTime(std::int32_t mSec) {
  if (m_usb) {
    (void)pHID->SetWaitTime(mSec);
  } else {
    (void)pRS232->SetWaitTime(mSec);
  }
}

std::int32_t zuDevice::getTimeout() { return m_usb ? pHID->getTimeout() : pRS232->getTimeout(); }

}  // namespace ZU_RPC
