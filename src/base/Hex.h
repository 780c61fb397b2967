#pragma once
// A value as messages for people show it: "0x" and lower-case hexadecimal (0x2015). The update
// log writes values without the prefix (LogHex).

#include <cstdint>
#include <cstdio>
#include <string>

namespace tevoro {

inline std::string Hex(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", value);
    return buf;
}

}  // namespace tevoro
