/*
 * Judges from its header and file size whether a firmware image can be flashed, and words the
 * reason when it cannot. InspectImage opens the file, reads the header and hands it to JudgeImage,
 * which checks the type before the data; the first check that fails gives the verdict. The Judge
 * functions touch no file, so they take any image offset, where InspectImage passes 0.
 */
#include "image/ImageCheck.h"

#include <array>

#include "base/Hex.h"
#include "image/FirmwareImage.h"

namespace tevoro {

ImageVerdict JudgeHeaderRead(uint64_t bytesRead) {
    return bytesRead < FIRMWARE_HEADER_SIZE ? ImageVerdict::TooShort : ImageVerdict::Fine;
}

ImageVerdict JudgeType(const kv_firmware_header& header) {
    return header.pid == gamepad_type ? ImageVerdict::Fine : ImageVerdict::WrongType;
}

// The sum is 64-bit, so a fileContent near 4 GiB cannot wrap to a small number and pass. With
// offset 0 and fileContent 8192 the file must hold at least 28 + 8192 = 8220 bytes.
ImageVerdict JudgeData(const kv_firmware_header& header, uint32_t imageOffset, uint64_t fileSize) {
    if (header.fileContent == 0) {
        return ImageVerdict::NoData;
    }
    // Nothing past the offset (or a total that would wrap), or data the file does not hold: the
    // transfer could not fill what the erase would clear.
    if (header.fileContent <= imageOffset ||
        FIRMWARE_HEADER_SIZE + uint64_t{header.fileContent} > fileSize) {
        return ImageVerdict::DataPastEnd;
    }
    // fileContent is above imageOffset by now, so the subtraction cannot wrap.
    if (!FillsWholeCheckBlocks(header.fileContent - imageOffset)) {
        return ImageVerdict::Unverifiable;
    }
    return ImageVerdict::Fine;
}

// 10000 bytes leave 1808 past two whole blocks, so they are refused whatever the minimum.
bool FillsWholeCheckBlocks(uint32_t total) {
    return total % CHECK_BLOCK_SIZE == 0 && total >= MIN_CHECK_BLOCKS * CHECK_BLOCK_SIZE;
}

ImageVerdict JudgeImage(const kv_firmware_header& header, uint32_t imageOffset, uint64_t fileSize) {
    const ImageVerdict type = JudgeType(header);
    return type != ImageVerdict::Fine ? type : JudgeData(header, imageOffset, fileSize);
}

std::string UnverifiableReason(uint32_t total) {
    return "its " + std::to_string(total) +
           " bytes of firmware data are not a whole number of 4096-byte blocks, at least " +
           std::to_string(MIN_CHECK_BLOCKS) +
           ", so the flash check after the erase could never pass";
}

const char* VerdictName(ImageVerdict verdict) {
    switch (verdict) {
        case ImageVerdict::Unreadable:
            return "unreadable";
        case ImageVerdict::TooShort:
            return "too_short";
        case ImageVerdict::WrongType:
            return "wrong_type";
        case ImageVerdict::NoData:
            return "no_data";
        case ImageVerdict::DataPastEnd:
            return "data_past_end";
        case ImageVerdict::Unverifiable:
            return "unverifiable";
        case ImageVerdict::Fine:
            return "fine";
    }
    // Reached only by a value that none of the cases names.
    return "unknown";
}

ImageReport InspectImage(const std::filesystem::path& path) {
    ImageReport r;
    r.path = path;

    FirmwareFile file;
    // On failure Open has put its words into r.reason, and the verdict stays as ImageReport starts
    // it.
    if (!file.Open(path, &r.reason)) {
        return r;
    }
    r.size = file.Size();
    std::array<uint8_t, FIRMWARE_HEADER_SIZE> header{};
    const uint32_t got = file.ReadAt(0, header.data(), FIRMWARE_HEADER_SIZE);
    // The file holds the whole header, yet it did not come: a read error.
    if (got < FIRMWARE_HEADER_SIZE && r.size >= FIRMWARE_HEADER_SIZE) {
        r.reason = "cannot be read";
        return r;
    }

    // A short count here means the file itself is shorter than the header, as a failed read has
    // already returned.
    if (JudgeHeaderRead(got) == ImageVerdict::TooShort) {
        r.verdict = ImageVerdict::TooShort;
        r.reason = "it is " + std::to_string(r.size) + " bytes long, shorter than the " +
                   std::to_string(FIRMWARE_HEADER_SIZE) + "-byte header";
        return r;
    }
    r.headerComplete = true;
    const kv_firmware_header h = kv_firmware_header::Decode(header.data());
    r.version = h.version;
    r.beta = h.beta;
    r.fileContent = h.fileContent;
    r.pid = h.pid;
    const uint64_t dataEnd = uint64_t{FIRMWARE_HEADER_SIZE} + r.fileContent;
    // The record takes 28 more bytes: with fileContent 8192 the file needs 8248. The verdict does
    // not depend on it.
    r.recordBehind = r.size >= dataEnd + FIRMWARE_HEADER_SIZE;

    // Without a controller there is no image offset: every byte of the data would be sent.
    r.verdict = JudgeImage(h, 0, r.size);
    switch (r.verdict) {
        case ImageVerdict::WrongType:
            r.reason =
                "it is built for controller type " + Hex(r.pid) + ", not " + Hex(gamepad_type);
            break;
        case ImageVerdict::NoData:
            r.reason = "its header says it holds no firmware data (fileContent 0)";
            break;
        case ImageVerdict::DataPastEnd:
            // dataEnd - r.size cannot wrap: with offset 0 and fileContent not 0, this verdict
            // means the data ends past the file. A claim of 8192 in a 5000-byte file is 3220 bytes
            // short.
            r.reason = "its header claims " + std::to_string(r.fileContent) +
                       " bytes of firmware data, but the file ends " +
                       std::to_string(dataEnd - r.size) + " bytes short of that";
            break;
        case ImageVerdict::Unverifiable:
            r.reason = UnverifiableReason(r.fileContent);
            break;
        // Only Fine gets here, as JudgeImage returns neither Unreadable nor TooShort.
        default:
            break;
    }
    return r;
}

}  // namespace tevoro
