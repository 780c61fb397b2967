// A stand-in for HID.DLL put beside a program by dll-search-test.sh: when it is loaded it leaves a
// mark beside itself ("<its path>.loaded"), and its functions fail. The programs must never load
// it: they take HID.DLL from the system directory.
#include <windows.h>

extern "C" {

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Nothing of the C++ runtime: the DLL must load on its own.
        wchar_t mark[MAX_PATH + 8];
        const DWORD n = GetModuleFileNameW(self, mark, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            lstrcatW(mark, L".loaded");
            const HANDLE file = CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                CloseHandle(file);
            }
        }
    }
    return TRUE;
}

__declspec(dllexport) BOOLEAN WINAPI HidD_GetAttributes(HANDLE, void*) {
    return FALSE;
}
__declspec(dllexport) void WINAPI HidD_GetHidGuid(GUID* guid) {
    *guid = GUID{};
}
__declspec(dllexport) BOOLEAN WINAPI HidD_GetPreparsedData(HANDLE, void**) {
    return FALSE;
}
__declspec(dllexport) BOOLEAN WINAPI HidD_FreePreparsedData(void*) {
    return FALSE;
}
__declspec(dllexport) LONG WINAPI HidP_GetCaps(void*, void*) {
    return 0;
}

}  // extern "C"
