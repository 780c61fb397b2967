#pragma once
// Windows only: the system's DLLs come from the system directory, never from the program's folder
// or the current one, where a file of the same name could have been put (an unpacked download).

#include <cstring>
#include <string>

namespace tevoro {

// The first call of each Windows program: every later load of a DLL by name searches the system
// directory only. Where the system cannot restrict the search (Windows 7 without its loader
// update), the current directory at least is taken out of it.
void LoadDllsFromSystemDirectoryOnly();

// A DLL of the system (L"hid.dll") loaded from the system directory only, and its functions. It
// stays loaded for the rest of the process. Meant to be set up once (a function-local static) and
// its functions taken then: Function() notes what is missing and is not thread-safe.
class SystemLibrary {
public:
    explicit SystemLibrary(const wchar_t* name);
    SystemLibrary(const SystemLibrary&) = delete;
    SystemLibrary& operator=(const SystemLibrary&) = delete;

    bool IsLoaded() const { return m_Module != nullptr; }
    // Why the DLL or a function could not be had (the first such reason); empty when nothing
    // failed.
    const std::string& Error() const { return m_Error; }

    // The exported function as a pointer of type F; null (and Error() set) when it is missing.
    template <typename F>
    F Function(const char* name) {
        const auto address = Address(name);
        F function = nullptr;
        static_assert(sizeof function == sizeof address);
        std::memcpy(&function, &address, sizeof function);
        return function;
    }

private:
    using Proc = long long (*)();
    Proc Address(const char* name);

    std::string m_Name;
    void* m_Module = nullptr;
    std::string m_Error;
};

}  // namespace tevoro
