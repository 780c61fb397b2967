/*
 * Builds the system part of a support report as text in which each line ends in a newline. One of
 * two versions of the same function is compiled: on Windows it asks the system's own DLLs,
 * elsewhere it reads os-release and then calls uname. A source that fails does not stop the
 * report: its part is replaced by a note or left out.
 */
#include "base/SystemInfo.h"

#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace tevoro {

#ifdef _WIN32

std::string SystemDescription() {
    // RtlGetVersion tells the truth whatever the program's manifest says (GetVersionEx does not).
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW version{};
    // The call reads this size to know which structure it was given, so it must be set first.
    version.dwOSVersionInfoSize = sizeof version;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto get = ntdll != nullptr ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
                                            GetProcAddress(ntdll, "RtlGetVersion")))
                                      : nullptr;
    std::string text = "system: Windows";
    // Zero is the success status here, the reverse of a BOOL result.
    if (get != nullptr && get(&version) == 0) {
        text += " " + std::to_string(version.dwMajorVersion) + "." +
                std::to_string(version.dwMinorVersion) + ", build " +
                std::to_string(version.dwBuildNumber);
    } else {
        text += " (its version cannot be read)";
    }
    SYSTEM_INFO info{};
    // GetSystemInfo would tell a 32-bit program on 64-bit Windows that the processor is x86; the
    // native call names the real one.
    GetNativeSystemInfo(&info);
    const WORD arch = info.wProcessorArchitecture;
    text += arch == PROCESSOR_ARCHITECTURE_AMD64   ? ", x64"
            : arch == PROCESSOR_ARCHITECTURE_ARM64 ? ", arm64"
            : arch == PROCESSOR_ARCHITECTURE_INTEL ? ", x86"
                                                   : ", another architecture";
    // Wine says so: a Windows program run there is tested, not used.
    if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
        text += " (under wine)";
    }
    return text + "\n";
}

#else

std::string SystemDescription() {
    std::string text;
    std::ifstream release("/etc/os-release");
    std::string line;
    while (std::getline(release, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            // 12 is the length of "PRETTY_NAME=". The value may be quoted, so "Name 1" loses its
            // outer quotes; the size check keeps a lone quote from counting as both ends.
            std::string name = line.substr(12);
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                name = name.substr(1, name.size() - 2);
            }
            text += "system: " + name + "\n";
        }
    }
    if (text.empty()) {
        text = "system: unknown (no /etc/os-release)\n";
    }
    utsname names{};
    if (::uname(&names) == 0) {
        text += std::string("kernel: ") + names.sysname + " " + names.release + " " +
                names.version + " " + names.machine + "\n";
    }
    return text;
}

#endif

}  // namespace tevoro
