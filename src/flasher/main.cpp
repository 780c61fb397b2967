#include "base/StandardStreams.h"
#include "flasher/Console.h"
#include "flasher/Flasher.h"
#include "flasher/Signals.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/SystemLibrary.h"
#include "base/Utf8.h"
#endif

int main(int argc, char** argv) {
    // First: a stop however early is heard, said and ends the program with the code it stands
    // for.
    tevoro::cli::PrepareStopSignals();
    // Before anything is opened: a log must never become standard output.
    tevoro::EnsureStandardStreams();
#ifdef _WIN32
    tevoro::LoadDllsFromSystemDirectoryOnly();
    tevoro::cli::WatchSessionEnd();
    // Windows passes argv in the ANSI code page, which cannot hold every file name: take the
    // wide command line and hand the flasher UTF-8, as on Linux.
    int wideCount = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
    std::vector<std::string> utf8;
    for (int i = 0; wide != nullptr && i < wideCount; ++i) {
        utf8.push_back(tevoro::ToUtf8(reinterpret_cast<const char16_t*>(wide[i])));
    }
    LocalFree(wide);
    std::vector<char*> utf8Argv;
    for (std::string& arg : utf8) {
        utf8Argv.push_back(arg.data());
    }
    utf8Argv.push_back(nullptr);
    if (!utf8.empty()) {
        argc = static_cast<int>(utf8.size());
        argv = utf8Argv.data();
    }
#endif
    tevoro::cli::PrepareConsole();
    return tevoro::cli::RunFlasher(argc, argv);
}
