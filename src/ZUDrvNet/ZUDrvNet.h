#pragma once
// ZUDrvNet: host driver for the hand-held fibre-optic power meter. One include gives every public class.

#include "ZUDrvNet/Meter.h"
#include "ZUDrvNet/autotest/AutoTestRecords.h"
#include "ZUDrvNet/autotest/netATData.h"
#include "ZUDrvNet/link/CommunicationError.h"
#include "ZUDrvNet/link/zuRPC.h"
#include "ZUDrvNet/memory/netMemCell.h"
#include "ZUDrvNet/meter/CEvents.h"
#include "ZUDrvNet/meter/EventHandler.h"
#include "ZUDrvNet/meter/netMeter.h"
#include "ZUDrvNet/platform/Trace.h"
#include "ZUDrvNet/ports/Capture.h"
#include "ZUDrvNet/ports/HID.h"
#include "ZUDrvNet/ports/RS232.h"
