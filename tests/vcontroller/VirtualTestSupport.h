#pragma once
// What the tests that run programs against the virtual controller share: running a command with
// its output in files, the scenario files and small images, and the trace without its times.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tevoro::vc::test {

namespace fs = std::filesystem;

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool OnPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
    double seconds = 0;
};

// Runs a shell command in dir with every stream a file (wine's helpers may hold pipes open).
inline RunResult RunShell(const fs::path& dir, const std::string& command) {
    const fs::path out = dir / ".stdout";
    const fs::path err = dir / ".stderr";
    const std::string cmd = "cd " + Quote(dir.string()) + " && " + command + " >" +
                            Quote(out.string()) + " 2>" + Quote(err.string()) + " </dev/null";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(cmd.c_str());
    RunResult r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

// A trace's records without their times: what was opened, written and read, in order.
inline std::vector<std::string> TraceEvents(const fs::path& trace) {
    std::istringstream in(ReadFile(trace));
    std::vector<std::string> events;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t space = line.find(' ');
        events.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return events;
}

// A scenario file whose controller enumerates as the virtual controller's node, so the
// simulated run and the one through the node name the same path. extra: more JSON members.
inline fs::path WriteScenario(const fs::path& dir, const std::string& name,
                              const std::string& extra) {
    const fs::path p = dir / (name + ".json");
    std::ofstream(p) << "{\"identity\": {\"path\": \"/dev/hidraw0\"}"
                     << (extra.empty() ? "" : ", " + extra) << "}\n";
    return p;
}

}  // namespace tevoro::vc::test
