// tevoro-mkimage: writes a synthetic firmware image with chosen header fields, for tests and the
// demo. Layout: 28-byte header, the firmware data, the 28-byte record behind it, optional tail.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "image/FirmwareImage.h"

namespace {

constexpr uint32_t kRecordSize = 28;

// Parses decimal or 0x-prefixed hexadecimal into a u32, refusing anything else.
bool ParseU32(const std::string& text, uint32_t& out) {
    // On a refusal out keeps its old value; it is assigned only after the checks have passed.
    if (text.empty()) {
        return false;
    }
    try {
        size_t used = 0;
        const unsigned long long v = std::stoull(text, &used, 0);
        // stoull stops at the first character it can't use, so "12k" is caught by comparing used
        // with the length. It also accepts a minus sign and wraps the value:
        // "-18446744073709551615" would come out as 1, so the sign itself is refused.
        if (used != text.size() || v > 0xFFFFFFFFull || text[0] == '-') {
            return false;
        }
        out = static_cast<uint32_t>(v);
        return true;
    } catch (const std::exception&) {
        // stoull throws when there are no digits and when the value exceeds 64 bits; both count as
        // a refusal.
        return false;
    }
}

}  // namespace

// Parses and checks the options first, then builds the image in memory, and only then opens the
// output file. Returns 0 on success, 2 for bad arguments and 1 if the file can't be written.
int main(int argc, char** argv) {
    CLI::App app{
        "Writes a synthetic Tevoro firmware image (*.dat).\n"
        "Numbers are decimal or 0x-hexadecimal."};
    std::string out;
    // Numbers stay text until ParseU32 has checked them. An empty fileContent or truncate means
    // the option was not given.
    std::string version = "0x0216", beta = "0", pid = "0x2015";
    std::string dataLength = "12288", fileContent, truncate, tail = "0", seed = "1";
    std::string pattern = "counter";
    bool noRecord = false;

    app.add_option("-o,--output", out, "Image file to write")->required();
    app.add_option("--version", version, "Header field version (u16)");
    app.add_option("--beta", beta, "Header field beta (u16)");
    app.add_option("--pid", pid, "Header field pid: the controller type (u32)");
    app.add_option("--data-length", dataLength, "Bytes of firmware data written after the header");
    app.add_option("--file-content", fileContent,
                   "Header field fileContent (u32); default: the data length");
    app.add_option("--pattern", pattern, "Data bytes: counter, zero, ff or random")
        ->check(CLI::IsMember({"counter", "zero", "ff", "random"}));
    app.add_option("--seed", seed, "Seed of the random pattern");
    app.add_flag("--no-record", noRecord, "Leave out the 28-byte record behind the data");
    app.add_option("--tail", tail, "Extra bytes (0xEE) after the record");
    app.add_option("--truncate", truncate, "Cut the finished file to this many bytes");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit prints the help or the error. A request for help returns 0; other codes become 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    uint32_t vVersion = 0, vBeta = 0, vPid = 0, vLength = 0, vContent = 0, vTail = 0, vSeed = 0;
    uint32_t vTruncate = 0;
    // Holds references, so parsing a row fills the matching variable directly.
    struct Field {
        const char* name;
        const std::string& text;
        uint32_t& value;
        uint32_t max;
    };
    // The 0xFFFF limits make the later casts to u16 lossless. The 256 MiB limits keep the sum of
    // all parts near 512 MiB, within 32 bits.
    const Field fields[] = {
        {"--version", version, vVersion, 0xFFFF},
        {"--beta", beta, vBeta, 0xFFFF},
        {"--pid", pid, vPid, 0xFFFFFFFF},
        {"--data-length", dataLength, vLength, 256u * 1024 * 1024},
        {"--tail", tail, vTail, 256u * 1024 * 1024},
        {"--seed", seed, vSeed, 0xFFFFFFFF},
    };
    for (const Field& f : fields) {
        if (!ParseU32(f.text, f.value) || f.value > f.max) {
            std::cerr << "tevoro-mkimage: " << f.name << ": not a number in range: " << f.text
                      << "\n";
            return 2;
        }
    }
    // Changes only the header field, so --file-content can make the header disagree with the data
    // that follows.
    vContent = vLength;
    if (!fileContent.empty() && !ParseU32(fileContent, vContent)) {
        std::cerr << "tevoro-mkimage: --file-content: not a u32: " << fileContent << "\n";
        return 2;
    }
    if (!truncate.empty() && !ParseU32(truncate, vTruncate)) {
        std::cerr << "tevoro-mkimage: --truncate: not a u32: " << truncate << "\n";
        return 2;
    }

    const tevoro::kv_firmware_header header{.version = static_cast<uint16_t>(vVersion),
                                            .beta = static_cast<uint16_t>(vBeta),
                                            .fileContent = vContent,
                                            .pid = vPid};
    const auto headerBytes = header.Encode();
    std::vector<uint8_t> image(headerBytes.begin(), headerBytes.end());

    // The standard fixes the output of mt19937, so one seed gives the same image on every
    // platform.
    std::mt19937 rng(vSeed);
    image.reserve(tevoro::FIRMWARE_HEADER_SIZE + vLength + kRecordSize + vTail);
    // In the counter pattern byte 0 is 0 and byte 4096 is 7. Without the block term they would be
    // equal, since 4096 is a multiple of 256. The zero pattern has no branch and keeps the initial
    // 0.
    for (uint32_t i = 0; i < vLength; ++i) {
        uint8_t b = 0;
        if (pattern == "counter") {
            // Mixes in the block number so equal offsets of different 4 KiB blocks differ.
            b = static_cast<uint8_t>(i + i / 4096 * 7);
        } else if (pattern == "ff") {
            b = 0xFF;
        } else if (pattern == "random") {
            b = static_cast<uint8_t>(rng());
        }
        image.push_back(b);
    }
    if (!noRecord) {
        // The record is filled with 0xA0 to 0xBB, so its bytes can be recognised behind the data.
        for (uint32_t i = 0; i < kRecordSize; ++i) {
            image.push_back(static_cast<uint8_t>(0xA0 + i));
        }
    }
    image.insert(image.end(), vTail, 0xEE);
    // Cuts last, so the cut can fall in any part, even the header. The size test matters because
    // resize would otherwise pad a shorter image with zeros.
    if (!truncate.empty() && vTruncate < image.size()) {
        image.resize(vTruncate);
    }

    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    // Closing flushes what is still buffered, so the check after it covers a failed open, write or
    // flush alike.
    file.close();
    if (!file) {
        std::cerr << "tevoro-mkimage: cannot write " << out << "\n";
        return 1;
    }
    // The size is printed before std::hex takes effect and so stays decimal. It is the size after
    // any cut.
    std::cout << out << ": " << image.size() << " bytes (fileContent 0x" << std::hex << vContent
              << ", pid 0x" << vPid << ")\n";
    return 0;
}
