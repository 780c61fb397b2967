// dll_search_probe MODE NAME: loads the DLL NAME and prints the path it came from (UTF-8); exit 0
// when it loaded, 1 when not, 2 on bad usage. For dll-search-test.sh.
//   plain       LoadLibraryW(NAME) as the system searches by default (the program's folder first)
//   restricted  the same after LoadDllsFromSystemDirectoryOnly(), the programs' first call
//   library     SystemLibrary(NAME), as the HID backend loads HID.DLL
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/SystemLibrary.h"
#include "base/Utf8.h"

namespace {

int PrintModule(HMODULE module) {
    if (module == nullptr) {
        std::printf("not loaded (error %lu)\n", GetLastError());
        return 1;
    }
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    std::printf(
        "%s\n",
        tevoro::ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(path), n)).c_str());
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: dll_search_probe plain|restricted|library NAME\n");
        return 2;
    }
    const std::wstring mode = argv[1];
    const wchar_t* const name = argv[2];
    if (mode == L"plain") {
        return PrintModule(LoadLibraryW(name));
    }
    if (mode == L"restricted") {
        tevoro::LoadDllsFromSystemDirectoryOnly();
        return PrintModule(LoadLibraryW(name));
    }
    if (mode == L"library") {
        tevoro::SystemLibrary library(name);
        if (!library.IsLoaded()) {
            std::printf("%s\n", library.Error().c_str());
            return 1;
        }
        return PrintModule(GetModuleHandleW(name));
    }
    std::fprintf(stderr, "usage: dll_search_probe plain|restricted|library NAME\n");
    return 2;
}
