// tevoro-hidraw-probe: the smallest program of ours that talks to the controller's hidraw node,
// with none of the flasher's code: plain write(), poll() and read().
//
//   tevoro-hidraw-probe pingpong NODE COUNT   COUNT exchanges: write a 65-byte type query,
//                                             wait for the answer, read 64 bytes; prints the
//                                             time per exchange (the bench's yardstick)
//   tevoro-hidraw-probe flood NODE COUNT      COUNT type queries written without reading an
//                                             answer; prints how long each write took and
//                                             how the first failing one failed
//
// Exit: 0 when every exchange (pingpong) or write (flood) went through, 1 when one failed,
// 2 on bad usage.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int PingPong(int fd, long count) {
    const std::vector<uint8_t> query = TypeQuery();
    std::vector<double> each;
    each.reserve(static_cast<size_t>(count));
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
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
        each.push_back(Ms(Clock::now() - t0));
    }
    const double total = Ms(Clock::now() - start);
    std::sort(each.begin(), each.end());
    std::printf("exchanges %ld\nseconds %.3f\nper_exchange_ms %.3f\nmedian_ms %.3f\n", count,
                total / 1000, total / static_cast<double>(count), each[each.size() / 2]);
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
    if (argc != 4) {
        std::fputs("usage: tevoro-hidraw-probe pingpong|flood NODE COUNT\n", stderr);
        return 2;
    }
    const std::string mode = argv[1];
    char* end = nullptr;
    const long count = std::strtol(argv[3], &end, 10);
    if ((mode != "pingpong" && mode != "flood") || *end != '\0' || count < 1) {
        std::fputs("usage: tevoro-hidraw-probe pingpong|flood NODE COUNT\n", stderr);
        return 2;
    }
    const int fd = ::open(argv[2], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "tevoro-hidraw-probe: cannot open %s: %s\n", argv[2],
                     std::strerror(errno));
        return 1;
    }
    const int status = mode == "pingpong" ? PingPong(fd, count) : Flood(fd, count);
    ::close(fd);
    return status;
}
