// Stands in for the packet layer's SendCommand until it is merged; removed then.
#include <algorithm>
#include "protocol/Packet.h"
namespace tevoro {
bool SendCommand(ReportChannel& hid, const uint8_t* payload, uint32_t len, uint32_t offset,
                 uint32_t size, uint16_t cmd, uint16_t cmd_params, bool withCrc, ReportForm form) {
    auto p = CommandPacket::Make(payload, len, offset, size, cmd, cmd_params, withCrc).Encode();
    if (form == ReportForm::Full)
        return hid.WriteFullReport(p.data(), 0, 64) != 0;
    return hid.WriteShortReport(p.data(),
                                static_cast<uint8_t>(17 + (payload ? std::min(len, 46u) : 0))) != 0;
}
}  // namespace tevoro
