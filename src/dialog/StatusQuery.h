#pragma once
// The status query and the device-change handling of the dialog, written on CHid alone.

#include <atomic>
#include <cstdint>
#include <functional>

#include "device/CHid.h"
#include "base/Clock.h"
#include "update/Feedback.h"
#include "base/Flags.h"

namespace tevoro {

// Opens the working handles and asks the controller's type ten times; enables the update button
// for each accepted answer. Does nothing while g_bUpdating is set.
void QueryDeviceStatus(CHid& hid, Clock& clock, Feedback& feedback);

// What OnDeviceChange needs of the dialog around it.
struct DeviceChangeContext {
    CHid& hid;
    Feedback& feedback;
    std::function<bool()> isWorkerRunning;      // the update worker has started and not ended
    std::function<void()> queryDeviceStatus;    // QueryDeviceStatus on the dialog's connection
    std::function<std::u16string()> titleText;  // text 6, for the diagnostic line on removal
};

// Follows the arrival / removal / device-tree-change table. Always returns true.
bool OnDeviceChange(DeviceChangeContext& ctx, uint32_t eventCode);

}  // namespace tevoro
