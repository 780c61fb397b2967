// tevoro-hidraw-probe: the smallest program of ours that talks to the controller's hidraw node,
// with none of the flasher's code: plain write(), poll() and read().
//
//   tevoro-hidraw-probe pingpong NODE COUNT   COUNT exchanges: write a 65-byte type query,
//                                             wait for the answer, read 64 bytes; prints the
//                                             time per exchange
//   tevoro-hidraw-probe flood NODE COUNT      COUNT type queries written without reading an
//                                             answer; prints how long each write took and
//                                             how the first failing one failed
//   tevoro-hidraw-probe replay NODE RECORD    the output reports of controller 0 in RECORD
//                                             (tevoro-gadget --record), each sent as in
//                                             pingpong: the same exchanges as the program
//                                             recorded, with none of its delays or work (the
//                                             yardstick of scripts/bench-kernel.sh)
//
// Exit: 0 when every exchange (pingpong, replay) or write (flood) went through, 1 when one
// failed, 2 on bad usage or a record that cannot be read.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReport = 64;
constexpr int kAnswerTimeoutMs = 1000;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Report ID 0, then a type query: marker 5, command 8, nothing else.
std::vector<uint8_t> TypeQuery() {
    std::vector<uint8_t> report(kReport + 1, 0);
    report[1] = 5;
    report[2] = 8;
    return report;
}

// The reports to send, each with report ID 0 in front.
using Reports = std::vector<std::vector<uint8_t>>;

// The output reports of controller 0 in a tevoro-gadget record ("report US 0 HEX" lines); false
// when the file cannot be read or holds a report that is not 64 bytes of hex.
bool ReadRecord(const char* file, Reports& reports) {
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "tevoro-hidraw-probe: cannot read %s\n", file);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, us, place, hex;
        if (!(fields >> kind >> us >> place) || kind != "report" || place != "0") {
            continue;
        }
        fields >> hex;
        if (hex.size() != 2 * kReport ||
            hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
            std::fprintf(stderr, "tevoro-hidraw-probe: %s: not a 64-byte report: %s\n", file,
                         line.c_str());
            return false;
        }
        std::vector<uint8_t> report(kReport + 1, 0);
        for (size_t i = 0; i < kReport; ++i) {
            report[i + 1] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        }
        reports.push_back(std::move(report));
    }
    if (reports.empty()) {
        std::fprintf(stderr, "tevoro-hidraw-probe: %s holds no report of controller 0\n", file);
        return false;
    }
    return true;
}

// Each report written, its answer waited for and read: nothing else between them, not even a
// look at the clock (in a guest whose clock source is not the TSC that is a system call, and
// tevoro-gadget --record times each exchange from the device side anyway).
int PingPong(int fd, const Reports& reports) {
    const auto count = static_cast<long>(reports.size());
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        const std::vector<uint8_t>& query = reports[static_cast<size_t>(i)];
        if (::write(fd, query.data(), query.size()) != static_cast<ssize_t>(query.size())) {
            std::fprintf(stderr, "pingpong: write %ld: %s\n", i + 1, std::strerror(errno));
            return 1;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kAnswerTimeoutMs) != 1 || (p.revents & POLLIN) == 0) {
            std::fprintf(stderr, "pingpong: no answer to exchange %ld within %d ms\n", i + 1,
                         kAnswerTimeoutMs);
            return 1;
        }
        uint8_t answer[kReport];
        if (::read(fd, answer, sizeof answer) <= 0) {
            std::fprintf(stderr, "pingpong: read %ld: %s\n", i + 1, std::strerror(errno));
            return 1;
        }
    }
    const double total = Ms(Clock::now() - start);
    std::printf("exchanges %ld\nseconds %.3f\nper_exchange_ms %.3f\n", count, total / 1000,
                total / static_cast<double>(count));
    return 0;
}

int Flood(int fd, long count) {
    const std::vector<uint8_t> query = TypeQuery();
    for (long i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        const ssize_t n = ::write(fd, query.data(), query.size());
        const int err = errno;
        const double took = Ms(Clock::now() - t0);
        if (n != static_cast<ssize_t>(query.size())) {
            std::printf("write %ld: failed after %.0f ms: %s\n", i + 1, took,
                        n < 0 ? std::strerror(err) : "short write");
            return 1;
        }
        std::printf("write %ld: %zd bytes in %.1f ms\n", i + 1, n, took);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: tevoro-hidraw-probe pingpong|flood NODE COUNT\n"
        "       tevoro-hidraw-probe replay NODE RECORD\n";
    if (argc != 4) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string mode = argv[1];
    Reports reports;
    long count = 0;
    if (mode == "replay") {
        if (!ReadRecord(argv[3], reports)) {
            return 2;
        }
    } else {
        char* end = nullptr;
        count = std::strtol(argv[3], &end, 10);
        if ((mode != "pingpong" && mode != "flood") || *end != '\0' || count < 1) {
            std::fputs(usage, stderr);
            return 2;
        }
        if (mode == "pingpong") {
            reports.assign(static_cast<size_t>(count), TypeQuery());
        }
    }
    const int fd = ::open(argv[2], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "tevoro-hidraw-probe: cannot open %s: %s\n", argv[2],
                     std::strerror(errno));
        return 1;
    }
    const int status = mode == "flood" ? Flood(fd, count) : PingPong(fd, reports);
    ::close(fd);
    return status;
}
