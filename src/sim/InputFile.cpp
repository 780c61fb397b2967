/*
 * Judges a path by its status alone, without opening it, and turns the first objection into a
 * message that starts with the path; an empty string lets the file through. A symbolic link is
 * followed, so what counts is its target.
 */
#include "sim/InputFile.h"

namespace tevoro::sim {

std::string RefusedInputFile(const std::filesystem::path& file, const std::string& what,
                             uintmax_t maxBytes) {
    namespace fs = std::filesystem;
    const std::string name = file.string();
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    // Either sign of a missing or unreachable file ends here, and the system's own message is
    // preferred when there is one.
    if (ec || !fs::exists(st)) {
        return name + ": cannot be read (" + (ec ? ec.message() : std::string("no such file")) +
               ")";
    }
    const std::string notOne = ", not a " + what + " file";
    switch (st.type()) {
        case fs::file_type::regular:
            break;
        case fs::file_type::directory:
            return name + ": is a directory" + notOne;
        case fs::file_type::fifo:
            return name + ": is a pipe (FIFO)" + notOne;
        case fs::file_type::character:
        case fs::file_type::block:
            return name + ": is a device" + notOne;
        case fs::file_type::socket:
            return name + ": is a socket" + notOne;
        default:
            return name + ": is not a regular file";
    }
    const uintmax_t size = fs::file_size(file, ec);
    // The limit itself is allowed: with maxBytes 100, a file of 100 bytes passes and one of 101 is
    // refused.
    if (!ec && size > maxBytes) {
        return name + ": " + std::to_string(size) + " bytes, more than a " + what + " may have (" +
               std::to_string(maxBytes) + ")";
    }
    return {};
}

}  // namespace tevoro::sim
