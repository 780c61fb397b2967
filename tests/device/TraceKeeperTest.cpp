// The keeper of the last runs' report traces: the rotation, the bound that keeps a run's end, two
// programs at once, a run without a folder, and the records it is handed made the trace's lines.
#include "device/TraceKeeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Diagnostics.h"
#include "device/TraceFormat.h"

namespace tevoro {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::mutex g_SaidLock;
std::vector<std::string> g_Said;
void Capture(std::string_view line) {
    std::lock_guard lock(g_SaidLock);
    g_Said.emplace_back(line);
}

class TraceKeeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Dir =
            fs::temp_directory_path() /
            ("tevoro-keeper-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        g_Said.clear();
        SetDebugOutputHook(Capture);
    }
    void TearDown() override {
        SetDebugOutputHook(nullptr);
        fs::remove_all(m_Dir);
    }

    TraceKeeper::FolderSource Folder() const {
        return [dir = m_Dir](std::string&) { return dir; };
    }

    // One whole run kept: its lines, begun, written.
    void KeepRun(const std::vector<std::string>& lines, KeptTraceBounds bounds = {}) const {
        TraceKeeper keeper(Folder(), bounds);
        keeper.Begin();
        for (const std::string& line : lines) {
            keeper.AddLine(line);
        }
    }

    fs::path Kept(int n) const { return m_Dir / KEPT_TRACE_NAMES[n]; }

    fs::path m_Dir;
};

TEST_F(TraceKeeperTest, KeepsTheLastThreeRunsNewestFirst) {
    for (int run = 1; run <= 4; ++run) {
        KeepRun({"run " + std::to_string(run) + "\n"});
    }
    EXPECT_EQ(ReadText(Kept(0)), "run 4\n");
    EXPECT_EQ(ReadText(Kept(1)), "run 3\n");
    EXPECT_EQ(ReadText(Kept(2)), "run 2\n");
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(m_Dir)) {
        files += entry.path().extension() == ".trace" ? 1 : 0;
    }
    EXPECT_EQ(files, 3u);  // run 1 is gone
}

TEST_F(TraceKeeperTest, NothingIsWrittenOrMovedWithoutBegin) {
    KeepRun({"older run\n"});
    bool asked = false;
    {
        TraceKeeper keeper([&](std::string&) {
            asked = true;
            return m_Dir;
        });
        keeper.AddLine("a dialog opened and closed\n");
        keeper.Flush();
    }
    EXPECT_FALSE(asked);
    EXPECT_EQ(ReadText(Kept(0)), "older run\n");
    EXPECT_FALSE(fs::exists(Kept(1)));
}

TEST_F(TraceKeeperTest, WhatCameBeforeBeginIsWrittenFirst) {
    TraceKeeper keeper(Folder());
    keeper.AddLine("the dialog's start\n");
    keeper.Begin();
    keeper.AddLine("the update\n");
    keeper.Flush();
    EXPECT_EQ(keeper.Path(), Kept(0));
    EXPECT_EQ(ReadText(Kept(0)), "the dialog's start\nthe update\n");
}

// A long run keeps its first HEAD bytes whole, a marked gap, and at least its last TAIL bytes,
// written as it goes (what is read mid-run is already bounded) and at its end.
TEST_F(TraceKeeperTest, ALongRunKeepsItsHeadAndItsEnd) {
    const KeptTraceBounds bounds{200, 1000};
    std::string all;
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
        lines.push_back("record " + std::to_string(i) + " 00 05 03 00\n");
        all += lines.back();
    }
    TraceKeeper keeper(Folder(), bounds);
    keeper.Begin();
    for (size_t i = 0; i < lines.size(); ++i) {
        keeper.AddLine(lines[i]);
        if (i == 250) {
            keeper.Flush();
            EXPECT_LE(ReadText(Kept(0)).size(), 200u + 200u + 2 * 1000u);
        }
    }
    keeper.Flush();
    const std::string kept = ReadText(Kept(0));
    EXPECT_LE(kept.size(), 200u + 200u + 2 * 1000u);
    // The head: whole lines from the start, up to 200 bytes.
    const size_t gap = kept.find("# ... ");
    ASSERT_NE(gap, std::string::npos) << kept;
    EXPECT_LE(gap, 200u);
    EXPECT_EQ(kept.substr(0, gap), all.substr(0, gap));
    EXPECT_EQ(kept[gap - 1], '\n');
    // The gap says how much it stands for, and the rest is the run's end, at least 1000 bytes.
    const size_t tailStart = kept.find('\n', gap) + 1;
    const std::string tail = kept.substr(tailStart);
    EXPECT_GE(tail.size(), 1000u);
    ASSERT_TRUE(all.ends_with(tail));
    const size_t leftOut = all.size() - gap - tail.size();
    EXPECT_NE(kept.find("(" + std::to_string(leftOut) + " bytes) left out here"), std::string::npos)
        << kept.substr(gap, tailStart - gap);
    EXPECT_TRUE(kept.ends_with("record 499 00 05 03 00\n"));
}

// Two programs at once (two keepers on the folder, each with its own lock file handle): each run
// ends up whole in a file of its own, the older kept run one step further, nothing mixed or lost.
TEST_F(TraceKeeperTest, TwoRunsAtOnceEachKeepTheirOwnFile) {
    KeepRun({"older run\n"});
    // Both keepers made before either begins (a future rather than std::barrier, whose wait the
    // mingw build's library can miss).
    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    std::atomic<int> ready{0};
    std::promise<void> bothReady;
    auto run = [&](char who) {
        TraceKeeper keeper(Folder());
        if (++ready == 2) {
            bothReady.set_value();
        }
        start.wait();
        keeper.Begin();
        for (int i = 0; i < 2000; ++i) {
            keeper.AddLine(std::string(1, who) + " " + std::to_string(i) + "\n");
            if (i == 1000) {
                keeper.Flush();  // both files exist and are written to while the other rotates
            }
        }
    };
    std::thread a(run, 'a');
    std::thread b(run, 'b');
    bothReady.get_future().wait();
    go.set_value();
    a.join();
    b.join();
    const std::string first = ReadText(Kept(0));
    const std::string second = ReadText(Kept(1));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first[0], second[0]);
    for (const std::string* text : {&first, &second}) {
        std::string expected;
        for (int i = 0; i < 2000; ++i) {
            expected += std::string(1, (*text)[0]) + " " + std::to_string(i) + "\n";
        }
        EXPECT_EQ(*text, expected);
    }
    EXPECT_EQ(ReadText(Kept(2)), "older run\n");
}

TEST_F(TraceKeeperTest, NoFolderIsSaidOnceAndTheRecordsAreDropped) {
    TraceKeeper keeper([](std::string& why) {
        why = "the state folder /nowhere cannot be made";
        return fs::path();
    });
    keeper.AddLine("before\n");
    keeper.Begin();
    for (int i = 0; i < 100; ++i) {
        keeper.AddLine("a record\n");
    }
    keeper.Flush();
    EXPECT_TRUE(keeper.Path().empty());
    ASSERT_EQ(g_Said.size(), 1u);
    EXPECT_EQ(g_Said[0],
              "The report trace of this run is not kept: the state folder /nowhere cannot be "
              "made\n");
}

TEST_F(TraceKeeperTest, ReportRecordsBecomeTheTracesLines) {
    trace::ReportRecord out;
    out.kind = trace::ReportRecord::Kind::Out;
    out.handle = 2;
    out.time = std::chrono::microseconds(201500);
    out.length = 3;
    out.bytes = {0x00, 0x05, 0xc1};
    out.failed = true;
    out.heldFor = std::chrono::microseconds(5000250);
    trace::ReportRecord timeout;
    timeout.kind = trace::ReportRecord::Kind::InTimeout;
    timeout.handle = 1;
    timeout.wait = std::chrono::milliseconds(200);
    trace::ReportRecord failed;
    failed.kind = trace::ReportRecord::Kind::InFailed;
    failed.handle = 1;
    failed.time = std::chrono::microseconds(-250);

    TraceKeeper keeper(Folder());
    keeper.Begin();
    keeper.AddRecord(out);
    keeper.AddRecord(timeout);
    keeper.AddRecord(failed);
    keeper.Flush();
    EXPECT_EQ(ReadText(Kept(0)),
              "201.500 #2 out 00 05 c1 failed after 5000.250ms\n"
              "0.000 #1 in timeout 200ms\n"
              "-0.250 #1 in failed\n");
    ASSERT_EQ(g_Said.size(), 1u);
    EXPECT_NE(g_Said[0].find(Kept(0).string()), std::string::npos) << g_Said[0];
}

}  // namespace
}  // namespace tevoro
