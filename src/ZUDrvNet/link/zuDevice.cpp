/*
 * Passes port operations straight to the link core, which holds the port state; nothing is cached
 * here, and answers come back unchanged except that open turns success into 1 and failure into 0.
 */
#include "ZUDrvNet/link/zuDevice.h"

#include "ZUDrvNet/link/Core.h"

namespace ZU_RPC {

// Creates the core every forwarder below dereferences, so none may run once m_core is reset, as
// the derived zuRPC destructor does in its last step.
zuDevice::zuDevice() : m_core(std::make_shared<zudrv::core::Link>()) {}

zuDevice::~zuDevice() = default;

std::uint8_t zuDevice::open(std::uint8_t port, std::int32_t baud) { return m_core->openPort(port, baud) ? 1 : 0; }
bool zuDevice::openPath(const std::string& path, std::int32_t baud) { return m_core->openPath(path, baud); }
bool zuDevice::findTheHid() { return m_core->findTheHid(); }
void zuDevice::useSerialPort() { m_core->useSerialPort(); }
void zuDevice::close() { m_core->closePort(); }
bool zuDevice::write(std::span<const std::uint8_t> txbuf) { return m_core->write(txbuf); }
bool zuDevice::read(std::span<std::uint8_t> rxbuf) { return m_core->read(rxbuf); }
bool zuDevice::opened() { return m_core->portOpened(); }
void zuDevice::purgeComm() { m_core->purgeComm(); }
void zuDevice::setWaitTime(std::int32_t mSec) { m_core->setWaitTime(mSec); }
std::int32_t zuDevice::getTimeout() { return m_core->getTimeout(); }
void zuDevice::expect(std::size_t bytes) { m_core->expect(bytes); }
ZURS232::IoResult zuDevice::lastIoError() { return m_core->lastIoError(); }

}  // namespace ZU_RPC
