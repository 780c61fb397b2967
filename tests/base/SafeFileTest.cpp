#include "base/SafeFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/RunOutputs.h"

#ifdef _WIN32
#include <windows.h>

#include "base/SystemPath.h"
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tevoro {
namespace {

namespace fs = std::filesystem;

class SafeFileTest : public ::testing::Test {
protected:
    SafeFileTest() {
        std::random_device rd;
        dir = fs::temp_directory_path() /
              ("tevoro-safefile-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir);
    }
    ~SafeFileTest() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static void Put(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Get(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir;
};

TEST_F(SafeFileTest, CreatesOrEmptiesARegularFileAndWritesThrough) {
    const auto path = dir / "out.txt";
    SafeFile file;
    ASSERT_TRUE(file.Create(path));
    ASSERT_TRUE(file.Write("abc", 3));
    EXPECT_EQ(Get(path), "abc");  // read while still open
    file.Close();

    Put(path, std::string(100, 'x'));
    ASSERT_TRUE(file.Create(path));
    EXPECT_EQ(Get(path), "");
    ASSERT_TRUE(file.Write("hello", 5));
    ASSERT_TRUE(file.TruncateTo(2));
    ASSERT_TRUE(file.Write("!", 1));  // goes right after the bytes kept, no gap
    EXPECT_EQ(Get(path), "he!");
}

// A file the run reads or writes already is refused under any of its names and left as it was;
// a file created joins the run's files under its role.
TEST_F(SafeFileTest, RefusesTheRunsOtherFilesUnderAnyName) {
    const auto image = dir / "fw.dat";
    Put(image, "firmware");
    RunFiles files;
    files.Add(image, "the image");
    SafeFile log;
    ASSERT_TRUE(log.Create(dir / "log.txt", {.runFiles = &files, .role = "the log"}));
    ASSERT_TRUE(log.Write("log", 3));

    const std::string isImage = "is the same file as the image " + image.string();
    struct Case {
        fs::path name;
        std::string reason;
    };
    std::vector<Case> cases = {
        {image, isImage},
        {dir / "." / "fw.dat", isImage},
        {dir / "log.txt", "is the same file as the log " + (dir / "log.txt").string()},
    };
    // On Windows told apart by the file ID (volume serial number and file index).
    fs::create_hard_link(image, dir / "other-name.dat");
    cases.push_back({dir / "other-name.dat", isImage});
    for (const Case& c : cases) {
        SafeFile out;
        std::string why;
        EXPECT_FALSE(out.Create(c.name, {.runFiles = &files, .role = "the trace"}, &why)) << c.name;
        EXPECT_EQ(why, c.reason) << c.name;
    }
    EXPECT_EQ(Get(image), "firmware");
    EXPECT_EQ(Get(dir / "log.txt"), "log");

    SafeFile trace;
    EXPECT_TRUE(trace.Create(dir / "trace.txt", {.runFiles = &files, .role = "the trace"}));
    EXPECT_EQ(files.SameFileAs(dir / "trace.txt"),
              "is the same file as the trace " + (dir / "trace.txt").string());
    EXPECT_EQ(files.SameFileAs(dir / "missing.txt"), "");
}

#ifdef _WIN32
// What is not the plain file named is refused and left as it was: a device name (in any folder),
// a file with a second link, a reparse point; and a file another run holds says so.
TEST_F(SafeFileTest, WindowsRefusesDevicesLinksAndHeldFiles) {
    std::string why;
    for (const fs::path& device : {fs::path(L"NUL"), dir / L"NUL"}) {
        SafeFile file;
        EXPECT_FALSE(file.Create(device, {}, &why)) << device;
        EXPECT_EQ(why, "is not a regular file") << device;
    }

    Put(dir / "linked.txt", "keep me");
    ASSERT_NE(
        CreateHardLinkW((dir / "second-name.txt").c_str(), (dir / "linked.txt").c_str(), nullptr),
        0);
    SafeFile linked;
    EXPECT_FALSE(linked.Create(dir / "linked.txt", {}, &why));
    EXPECT_EQ(why, "has more than one hard link");
    EXPECT_EQ(Get(dir / "linked.txt"), "keep me");

    SafeFile first;
    ASSERT_TRUE(first.Create(dir / "log.txt"));
    ASSERT_TRUE(first.Write("first run", 9));
    SafeFile second;
    EXPECT_FALSE(second.Create(dir / "log.txt", {}, &why));
    EXPECT_EQ(why, "is in use by another run");
    EXPECT_EQ(Get(dir / "log.txt"), "first run");
    first.Close();
    EXPECT_TRUE(second.Create(dir / "log.txt"));

    Put(dir / "target.txt", "keep me");
    if (CreateSymbolicLinkW((dir / "link.txt").c_str(), (dir / "target.txt").c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0) {
        GTEST_SKIP() << "no symbolic link can be made here (error " << GetLastError() << ")";
    }
    SafeFile link;
    why.clear();
    const bool opened = link.Create(dir / "link.txt", {}, &why);
    link.Close();
    EXPECT_EQ(Get(dir / "target.txt"), "keep me");  // never written through
    // wine (8) shows the link it made as a plain file, not as a reparse point: it is written in
    // place and its target is left alone, but nothing here can tell it is a link.
    if (opened && GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "wine's symbolic link is no reparse point to the program";
    }
    EXPECT_FALSE(opened);
    EXPECT_EQ(why, "is a symbolic link or junction");
}

// A file deeper than the old limit of 260 characters is created and written all the same.
TEST_F(SafeFileTest, WindowsCreatesFilesUnderLongPaths) {
    fs::path deep = dir;
    while (deep.native().size() < 300) {
        deep /= std::wstring(50, L'd');
    }
    fs::create_directories(SystemPath(deep));
    const fs::path file = deep / L"1.txt";
    ASSERT_GT(file.native().size(), 300u);
    SafeFile out;
    std::string why;
    ASSERT_TRUE(out.Create(file, {}, &why)) << why;
    ASSERT_TRUE(out.Write("long", 4, &why)) << why;
    out.Close();
    EXPECT_EQ(Get(SystemPath(file)), "long");
    std::error_code ec;
    fs::remove_all(SystemPath(dir / std::wstring(50, L'd')), ec);
}
#endif

TEST_F(SafeFileTest, NotOpenRefusesWrites) {
    SafeFile file;
    std::string why;
    EXPECT_FALSE(file.Write("a", 1, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(file.TruncateTo(0));
    EXPECT_FALSE(file.IsOpen());
}

#ifndef _WIN32
TEST_F(SafeFileTest, RefusesWhatIsNotThePlainFileNamedAndLeavesItAlone) {
    const auto target = dir / "target";  // think of a root-only file elsewhere
    Put(target, "precious");
    ::chmod(target.c_str(), 0600);
    fs::create_symlink(target, dir / "link");
    fs::create_symlink(dir / "not-there", dir / "dangling");
    fs::create_hard_link(target, dir / "hardlink");
    fs::create_directory(dir / "subdir");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);  // no reader: must not block

    const struct Case {
        fs::path path;
        std::string reason;
    } cases[] = {
        {dir / "link", "is a symbolic link"},
        {dir / "dangling", "is a symbolic link"},  // would create the file it points to
        {dir / "hardlink", "has more than one hard link"},
        {dir / "subdir", "is not a regular file"},
        {dir / "fifo", "is not a regular file"},
        {"/dev/full", "is not a regular file"},
        {"/dev/null", "is not a regular file"},
        {dir / "missing" / "out.txt", "cannot be opened: No such file or directory"},
    };
    for (const Case& c : cases) {
        SafeFile file;
        std::string why;
        EXPECT_FALSE(file.Create(c.path, {}, &why)) << c.path;
        EXPECT_EQ(why, c.reason) << c.path;
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(Get(target), "precious");
    EXPECT_FALSE(fs::exists(dir / "not-there"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SafeFileTest, ANewFileIsNotWritableByOthersAndOwnerOnlyIsPrivate) {
    const mode_t old = ::umask(0);
    SafeFile shared;
    SafeFile own;
    ASSERT_TRUE(shared.Create(dir / "shared"));
    ASSERT_TRUE(own.Create(dir / "own", {.ownerOnly = true}));
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((dir / "own").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SafeFileTest, ASecondWriterIsRefusedAndTouchesNothing) {
    const auto path = dir / "out.txt";
    SafeFile first;
    ASSERT_TRUE(first.Create(path));
    ASSERT_TRUE(first.Write("first run", 9));

    SafeFile second;  // another open in this process
    std::string why;
    EXPECT_FALSE(second.Create(path, {}, &why));
    EXPECT_EQ(why, "is in use by another run");

    const pid_t child = fork();  // another process
    ASSERT_NE(child, -1);
    if (child == 0) {
        SafeFile other;
        std::string reason;
        const bool refused =
            !other.Create(path, {}, &reason) && reason == "is in use by another run";
        std::_Exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_TRUE(first.Write("!", 1));
    EXPECT_EQ(Get(path), "first run!");

    // Closing gives the file up.
    first.Close();
    ASSERT_TRUE(second.Create(path));
    EXPECT_EQ(Get(path), "");

    // Without the hold, two opens may share it.
    SafeFile a;
    SafeFile b;
    ASSERT_TRUE(a.Create(dir / "free", {.exclusive = false}));
    EXPECT_TRUE(b.Create(dir / "free", {.exclusive = false}));
}

TEST_F(SafeFileTest, MovingKeepsTheFileAndTheHold) {
    const auto path = dir / "out.txt";
    SafeFile first;
    ASSERT_TRUE(first.Create(path));
    SafeFile moved = std::move(first);
    EXPECT_FALSE(first.IsOpen());  // NOLINT(bugprone-use-after-move): the moved-from state
    ASSERT_TRUE(moved.Write("x", 1));
    SafeFile other;
    EXPECT_FALSE(other.Create(path));
    EXPECT_EQ(Get(path), "x");
}
#endif

// Two outputs are one file under two names whether or not it is there yet; an output may not be a
// file the run reads. Nothing is made or changed by looking.
TEST_F(SafeFileTest, RunOutputsCheckTellsOneFileUnderTwoNamesBeforeItIsMade) {
    RunFiles files;
    Put(dir / "fw.dat", "firmware");
    files.Add(dir / "fw.dat", "the image");
    struct Case {
        const char* name;
        fs::path first;
        fs::path second;
    };
    std::vector<Case> cases = {
        {"the same name", dir / "out.txt", dir / "out.txt"},
        {"another way there", dir / "out.txt", dir / "." / "sub" / ".." / "out.txt"},
    };
#ifdef _WIN32
    cases.push_back({"another case", dir / "out.txt", dir / "OUT.TXT"});
    cases.push_back({"a dot at the end", dir / "out.txt", dir / "out.txt."});
#else
    fs::create_directory_symlink(dir, dir / "link");
    cases.push_back({"through a link to the folder", dir / "out.txt", dir / "link" / "out.txt"});
#endif
    fs::create_directory(dir / "sub");
    for (const bool there : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (there ? ", there" : ", not there"));
            fs::remove(dir / "out.txt");
            if (there) {
                Put(dir / "out.txt", "keep");
            }
            RunOutputs outputs(files);
            outputs.Add(c.first, "the trace", RunOutputs::Kind::File);
            const size_t second = outputs.Add(c.second, "the log", RunOutputs::Kind::Later);
            const auto refusal = outputs.Check();
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->output, second);
            EXPECT_EQ(refusal->why, RunOutputs::Refusal::Why::SameFile);
            EXPECT_EQ(refusal->reason, "is the same file as the trace " + c.first.string());
            EXPECT_EQ(fs::exists(dir / "out.txt"), there);
        }
    }

    RunOutputs apart(files);
    apart.Add(dir / "a.txt", "the trace", RunOutputs::Kind::File);
    apart.Add(dir / "b.txt", "the log", RunOutputs::Kind::Later);
    EXPECT_FALSE(apart.Check());

    RunOutputs image(files);
    image.Add(dir / "." / "fw.dat", "the log", RunOutputs::Kind::Later);
    const auto refusal = image.Check();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->reason, "is the same file as the image " + (dir / "fw.dat").string());
}

// An output that cannot be had refuses the run with nothing emptied: a file that was there keeps
// its bytes, and what the run made on the way (a file, a folder) is gone again. Once every one can
// be had, all are emptied and join the run's files.
TEST_F(SafeFileTest, RunOutputsOpenEmptiesNothingUnlessEveryOutputCanBeHad) {
    RunFiles files;
    Put(dir / "fw.dat", "firmware");
    files.Add(dir / "fw.dat", "the image");
    Put(dir / "kept.txt", "keep");
    {
        RunOutputs outputs(files);
        outputs.Add(dir / "logs" / "new", "the log folder", RunOutputs::Kind::Folder);
        outputs.Add(dir / "kept.txt", "the trace", RunOutputs::Kind::File);
        outputs.Add(dir / "made.txt", "the flash dump", RunOutputs::Kind::File);
        const size_t bad =
            outputs.Add(dir / "fw.dat" / "x", "the other dump", RunOutputs::Kind::File);
        ASSERT_FALSE(outputs.Check());
        const auto refusal = outputs.Open();
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->output, bad);
        EXPECT_EQ(refusal->why, RunOutputs::Refusal::Why::Unusable);
    }
    EXPECT_EQ(Get(dir / "kept.txt"), "keep");
    EXPECT_FALSE(fs::exists(dir / "made.txt"));
    EXPECT_FALSE(fs::exists(dir / "logs"));

    RunOutputs outputs(files);
    const size_t trace = outputs.Add(dir / "kept.txt", "the trace", RunOutputs::Kind::File);
    ASSERT_FALSE(outputs.Check());
    ASSERT_FALSE(outputs.Open());
    EXPECT_EQ(Get(dir / "kept.txt"), "");
    SafeFile file = outputs.Take(trace);
    ASSERT_TRUE(file.Write("new", 3));
    EXPECT_EQ(Get(dir / "kept.txt"), "new");
    EXPECT_EQ(files.SameFileAs(dir / "kept.txt"),
              "is the same file as the trace " + (dir / "kept.txt").string());

    // A folder that is there as a file is no folder.
    RunOutputs notFolder(files);
    notFolder.Add(dir / "made.txt", "the log folder", RunOutputs::Kind::Folder);
    Put(dir / "made.txt", "a file");
    const auto refusal = notFolder.Check();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->reason, "is not a folder");
}

}  // namespace
}  // namespace tevoro
