// The documents against the code and the programs (DocChecks), and each check failing once a
// document or the code has gone stale.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "DocChecks.h"

namespace tevoro::docs {
namespace {

std::string HelpAll() {
    std::string out;
    FILE* pipe = popen("'" TEVORO_FLASH "' --help-all", "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    for (size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

// The files of `tevoro-flash support`'s archive, with a state folder of its own that holds a log
// and the three kept traces.
std::vector<std::string> SupportArchive() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tevoro-docs-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "state");
    for (const char* name : {"1.txt", "last-run.trace", "last-run.1.trace", "last-run.2.trace"}) {
        std::ofstream(dir / "state" / name) << name;
    }
    const std::string command = "TEVORO_STATE_DIR='" + (dir / "state").string() +
                                "' '" TEVORO_FLASH "' --json support --output '" +
                                (dir / "a.tar.gz").string() + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    fs::remove_all(dir);
    std::vector<std::string> held;
    const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_object() && j.contains("files")) {
        for (const auto& file : j["files"]) {
            held.push_back(file["name"]);
        }
    }
    return held;
}

std::vector<std::string> CheckAll(const Texts& texts, const std::string& helpAll,
                                  const std::vector<std::string>& support) {
    std::vector<std::string> all;
    for (auto problems : {CheckScenarioExamples(texts), CheckFaultKinds(texts),
                          CheckResultValues(texts), CheckExitCodes(texts, helpAll),
                          CheckLogPlace(texts), CheckSupportArchive(texts, support)}) {
        all.insert(all.end(), problems.begin(), problems.end());
    }
    return all;
}

std::string Listed(const std::vector<std::string>& problems) {
    std::string out;
    for (const auto& p : problems) {
        out += "\n  " + p;
    }
    return out;
}

TEST(Documents, SayWhatTheCodeAndTheProgramsDo) {
    const std::vector<std::string> support = SupportArchive();
    ASSERT_GE(support.size(), 7u);  // the three always there, the state folder's log and traces
    const std::vector<std::string> problems =
        CheckAll(LoadTexts(TEVORO_SOURCE_DIR), HelpAll(), support);
    EXPECT_TRUE(problems.empty()) << Listed(problems);
}

// One stale change each: the check that covers it must name it.
struct Stale {
    const char* file;
    const char* from;  // replaced once; empty: the text is appended
    const char* to;
    const char* named;  // in the problem found
};

TEST(Documents, AStaleDocumentIsFound) {
    const Stale cases[] = {
        // A fault kind left out of the table.
        {"docs/simulator.md", "| `stall` | — |", "| `stalled` | — |",
         "leaves out the fault kind stall"},
        // An example that no longer matches its file (the file gained a field).
        {"scenarios/slow-wakeup.json", "\n}", ",\n  \"flashFill\": \"0x5A\"\n}",
         "differs from scenarios/slow-wakeup.json"},
        // An example of a field the reader no longer takes.
        {"docs/simulator.md", "\"timings\": { \"answerLatencyMs\": 1 },",
         "\"timing\": { \"answerLatencyMs\": 1 },", "is no valid scenario"},
        // A result value the code gives and the list leaves out, and one the code never gave.
        {"docs/cli.md", ", `several_controllers`)", ")", "result value several_controllers"},
        {"src/flasher/Planted.cpp", "", "return {EXIT_USAGE, \"bad_image\", \"...\"};",
         "result value bad_image"},
        {"docs/cli.md", "`no_controller`, `not_run`)", "`no_controller`, `not_run`, `gone`)",
         "outcome gone"},
        // The man page's list exiting 3 only, as it said before.
        {"res/man/tevoro-flash.h2m",
         "type; else 6 when one was\nin use by another program, else 3.", "type, else 3.",
         "list exits with 0, 3"},
        // An exit code the table no longer lists.
        {"docs/cli.md", "| 6 | another program", "| | another program", "exit code 6"},
        // The log's place said once more, and left out of the one place.
        {"README.md", "", "The log goes to `~/.local/state/tevoro-update/1.txt`.",
         "README.md says where the log goes"},
        {"res/man/tevoro-update.1", "\nor\n.I /opt\n", "\n", "does not name /opt"},
        // A file of the support archive left out of its table, and one it no longer writes.
        {"docs/cli.md", "| `access.txt` |", "| access.txt |",
         "the support archive holds access.txt"},
        {"docs/cli.md", "| `system.txt` |", "| `system.txt`, `environment.txt` |",
         "lists environment.txt"},
    };
    const Texts real = LoadTexts(TEVORO_SOURCE_DIR);
    const std::string helpAll = HelpAll();
    const std::vector<std::string> support = SupportArchive();
    for (const Stale& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.named);
        Texts texts = real;
        std::string& text = texts[c.file];
        if (*c.from == '\0') {
            text += c.to;
        } else {
            const size_t at = text.find(c.from);
            ASSERT_NE(at, std::string::npos) << "the fixture no longer finds its text";
            text.replace(at, std::string(c.from).size(), c.to);
        }
        const std::vector<std::string> problems = CheckAll(texts, helpAll, support);
        bool found = false;
        for (const auto& p : problems) {
            found = found || p.find(c.named) != std::string::npos;
        }
        EXPECT_TRUE(found) << Listed(problems);
    }
}

}  // namespace
}  // namespace tevoro::docs
