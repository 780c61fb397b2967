#pragma once
// The controller's report descriptor as the controller harnesses show it: vendor page 0xFF00, one
// input and one output report of reportSize data bytes (64 for the controller), no report IDs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tevoro::vc {

inline std::vector<uint8_t> ReportDescriptor(size_t reportSize) {
    const auto count = static_cast<uint8_t>(std::clamp<size_t>(reportSize, 1, 255));
    return {
        0x06, 0x00,  0xFF,  // usage page (vendor defined 0xFF00)
        0x09, 0x01,         // usage 1
        0xA1, 0x01,         // collection (application)
        0x15, 0x00,         //   logical minimum 0
        0x26, 0xFF,  0x00,  //   logical maximum 255
        0x75, 0x08,         //   report size 8 bits
        0x95, count,        //   report count
        0x09, 0x01,         //   usage 1
        0x81, 0x02,         //   input (data, variable, absolute)
        0x95, count,        //   report count
        0x09, 0x01,         //   usage 1
        0x91, 0x02,         //   output (data, variable, absolute)
        0xC0,               // end collection
    };
}

}  // namespace tevoro::vc
