#pragma once
// Shared by the fuzz targets that run a whole update of a fixed image: quiet feedback and the
// image.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "image/FirmwareImage.h"
#include "update/UpdateFeedback.h"

namespace tevoro::fuzz {

class QuietFeedback final : public UpdateFeedback {
public:
    void EnableUpdateButton(bool) override {}
    void SetUpdateProgress(const TransferProgress&) override {}
    void ShowSuccessText(bool) override {}
    void ShowUpdateMessage(std::u16string_view) override { ++messages; }
    int messages = 0;
};

// An image of fileContent bytes of firmware data (whole 4 KiB blocks) for the controller's type,
// written once per process into the scratch folder.
inline std::filesystem::path FixedImage(uint32_t fileContent) {
    auto p = ScratchDir() / ("image-" + std::to_string(fileContent) + ".dat");
    std::vector<uint8_t> bytes(FIRMWARE_HEADER_SIZE + fileContent + FIRMWARE_HEADER_SIZE);
    const auto header =
        kv_firmware_header{.fileContent = fileContent, .pid = gamepad_type}.Encode();
    std::copy(header.begin(), header.end(), bytes.begin());
    for (size_t i = FIRMWARE_HEADER_SIZE; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    }
    WriteBytes(p, bytes.data(), bytes.size());
    return p;
}

}  // namespace tevoro::fuzz
