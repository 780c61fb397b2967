#include "base/SystemLibrary.h"

#include <windows.h>

#include <string>

#include "base/Utf8.h"

namespace tevoro {

namespace {

std::string Narrow(const wchar_t* text) {
    return ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
}

// The directory a system DLL is taken from, for the loaders that know no search flags.
std::wstring SystemDirectory() {
    wchar_t buffer[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(buffer, n);
}

}  // namespace

void LoadDllsFromSystemDirectoryOnly() {
    // Looked up rather than imported: a program importing it would not even start where it is
    // missing.
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const FARPROC address =
        kernel32 != nullptr ? GetProcAddress(kernel32, "SetDefaultDllDirectories") : nullptr;
    SetDefaultDllDirectoriesFn restrict = nullptr;
    static_assert(sizeof restrict == sizeof address);
    std::memcpy(&restrict, &address, sizeof restrict);
    if (restrict == nullptr || restrict(LOAD_LIBRARY_SEARCH_SYSTEM32) == 0) {
        SetDllDirectoryW(L"");
    }
}

SystemLibrary::SystemLibrary(const wchar_t* name) : m_Name(Narrow(name)) {
    HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    DWORD code = module == nullptr ? GetLastError() : 0;
    if (module == nullptr && code == ERROR_INVALID_PARAMETER) {
        // A loader without the search flags: the full path names the system's copy.
        const std::wstring directory = SystemDirectory();
        if (!directory.empty()) {
            module = LoadLibraryW((directory + L"\\" + name).c_str());
            code = module == nullptr ? GetLastError() : 0;
        }
    }
    m_Module = module;
    if (module == nullptr) {
        m_Error = m_Name + " cannot be loaded from the system directory (error " +
                  std::to_string(code) + ")";
    }
}

SystemLibrary::Proc SystemLibrary::Address(const char* name) {
    if (m_Module == nullptr) {
        return nullptr;
    }
    const FARPROC address = GetProcAddress(static_cast<HMODULE>(m_Module), name);
    if (address == nullptr && m_Error.empty()) {
        m_Error = m_Name + " has no " + name + " (error " + std::to_string(GetLastError()) + ")";
    }
    Proc proc = nullptr;
    static_assert(sizeof proc == sizeof address);
    std::memcpy(&proc, &address, sizeof proc);
    return proc;
}

}  // namespace tevoro
