#pragma once
// Decoding of the three auto-test buffers into this meter's and the far unit's values; the
// records and the result-typed face both read results through it.

#include <cstdint>

#include "ZUDrvNet/link/Core.h"

namespace ZU_RPC::autotest {

struct OneWayValues {
  double wavelength = 0;
  double sourcePower = 0;
  double reference = 0;
  double powerReading = 0;
  std::uint32_t remoteSerial = 0;
};
OneWayValues decode(const zudrv::core::OneWayBytes& r);

struct InfoValues {
  double wavelength = 0;
  double localSourcePower = 0;
  double localReference = 0;
  double localReturnLossOffset = 0;
  double remoteSourcePower = 0;
  double remoteReference = 0;
  double remoteReturnLossOffset = 0;
};
InfoValues decode(const zudrv::core::InfoBytes& r);

struct DataValues {
  double localPowerReading = 0;
  double remotePowerReading = 0;
  double localReturnLoss = 0;
  double remoteReturnLoss = 0;
};
DataValues decode(const zudrv::core::DataBytes& r);

}  // namespace ZU_RPC::autotest
