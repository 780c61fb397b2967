#pragma once
// The one request the virtual controller's node answers beyond hidraw's own: "is an input report
// waiting on this handle, or is its device gone?", asked by the gap library's poll() in place of
// the readiness the mocked node cannot show itself. Shared by the node and the gap library.

#include <linux/ioctl.h>

#include <cstdint>

namespace tevoro::vc {

// The argument is one int32: the time-out in milliseconds going in (-1: no limit), the readiness
// bits below coming out. The answer comes as soon as a bit is set, or when the time-out ends.
inline constexpr unsigned long HIDRAW_WAIT = _IOWR(0xF7, 0x01, int32_t);
inline constexpr int32_t WAIT_REPORT = 1;  // an input report can be read
inline constexpr int32_t WAIT_GONE = 2;    // the device was removed

}  // namespace tevoro::vc
