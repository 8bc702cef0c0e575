// End to end: the meter found on USB-HID through a bridge, and on a real serial device (a pty).

#include <gtest/gtest.h>

#include "support/SimFixture.h"
#include "zusim/HidBridge.h"
#include "zusim/PtyServer.h"

namespace zutest {
namespace {

// Runs FindMeter with two simulated meters in reach, one behind a HID bridge and the fixture's own
// on serial, then with a single meter behind a pty. The two carry different serial numbers, 777 on
// USB and 4660 on serial, so LocalSerialNo tells which one answered. FindMeter returns 100 for a
// USB link and the port number for a serial one. The HID api and the device ids are set outside
// the meter object, so teardown resets both.
class Usb : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    usbMeter->settings().serialNumber = 777;
    ZURS232::HID::SetApi(bridge);
  }
  void TearDown() override {
    SimFixture::TearDown();
    ZURS232::HID::ClearDeviceIds();
    ZURS232::HID::SetApi(nullptr);
  }
  std::shared_ptr<zusim::Meter> usbMeter = std::make_shared<zusim::Meter>();
  std::shared_ptr<zusim::HidBridge> bridge = std::make_shared<zusim::HidBridge>(usbMeter, 0x1234, 0x5678);
};

TEST_F(Usb, NoIdsSetMeansTheSearchTouchesNoDevice) {
  EXPECT_EQ(meter->FindMeter(), 1);  // the serial meter on port 1
  EXPECT_EQ(bridge->opens(), 0);
}

TEST_F(Usb, FoundOnUsbFirstWithoutALeavingPacket) {
  ZURS232::HID::SetDeviceIds(0x1234, 0x5678);
  EXPECT_EQ(meter->FindMeter(), 100);
  EXPECT_EQ(meter->LocalSerialNo(false), 777.0);
  EXPECT_EQ(usbMeter->payloads().front(), (Payload{0, 0, 0}));  // the leave of the group check only
  EXPECT_TRUE(sim->payloads().empty());
}

TEST_F(Usb, WrongTypeOnUsbFallsBackToTheSerialSearch) {
  ZURS232::HID::SetDeviceIds(0x1234, 0x5678);
  // The bridge stays reachable, but a meter of type 7 is not accepted there, so the search goes on
  // to port 1.
  usbMeter->settings().instrumentType = 7;
  EXPECT_EQ(meter->FindMeter(), 1);
  EXPECT_EQ(meter->LocalSerialNo(false), 4660.0);
}

TEST_F(Usb, SerialSearchAfterAUsbLinkTalksSerial) {
  ZURS232::HID::SetDeviceIds(0x1234, 0x5678);
  ASSERT_EQ(meter->FindMeter(), 100);
  EXPECT_EQ(meter->FindMeter(1, 9600), 1);
  EXPECT_EQ(meter->LocalSerialNo(true), 4660.0);
}

TEST(Pty, FoundOnASerialDeviceAndLostWhenItFallsSilent) {
  auto sim = std::make_shared<zusim::Meter>();
  zusim::PtyServer server(sim);
  ZURS232::RS232::SetDevicePath(1, server.devicePath());
  {
    // The meter lives in an inner scope so that it is destroyed before port 1 gives up its device
    // path.
    tavo::netMeter meter;
    int disconnects = 0;
    tavo::netMeter::pEvents->add_DisconnectEvent([&](double v) {
      EXPECT_EQ(v, 0.0);
      ++disconnects;
    });
    ASSERT_EQ(meter.FindMeter(1, 9600), 1);
    EXPECT_EQ(meter.LocalSerialNo(true), 4660.0);
    sim->unplug();
    EXPECT_EQ(meter.LocalSerialNo(true), 0.0);
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(meter.LinkState());
  }
  ZURS232::RS232::SetDevicePath(1, {});
}

}  // namespace
}  // namespace zutest
