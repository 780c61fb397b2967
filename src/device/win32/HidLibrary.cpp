/*
 * Looks up the HID functions of hid.dll at run time and shares them as one table for the whole
 * process. The first LoadHidLibrary() call runs Load() and keeps its outcome, so a failure is
 * final and is not tried again. Callers get a pointer to that table, or null and the stored
 * reason.
 */
#include "device/win32/HidLibrary.h"

#include "base/Diagnostics.h"
#include "base/SystemLibrary.h"

namespace tevoro {

namespace {

struct Loaded {
    HidLibrary functions;
    bool complete = false;
    std::string error;
};

Loaded Load() {
    Loaded result;
    SystemLibrary library(L"hid.dll");
    HidLibrary& f = result.functions;
    f.getAttributes = library.Function<decltype(f.getAttributes)>("HidD_GetAttributes");
    f.getPreparsedData = library.Function<decltype(f.getPreparsedData)>("HidD_GetPreparsedData");
    f.freePreparsedData = library.Function<decltype(f.freePreparsedData)>("HidD_FreePreparsedData");
    f.getCaps = library.Function<decltype(f.getCaps)>("HidP_GetCaps");
    f.getSerialNumberString =
        library.Function<decltype(f.getSerialNumberString)>("HidD_GetSerialNumberString");
    // The serial number function is left out of this test, so callers must check that pointer
    // themselves before using it.
    result.complete = f.getAttributes != nullptr && f.getPreparsedData != nullptr &&
                      f.freePreparsedData != nullptr && f.getCaps != nullptr;
    if (!result.complete) {
        result.error = library.Error();
        DebugOutput("HID: " + result.error + "\n");
    }
    return result;
}

}  // namespace

const HidLibrary* LoadHidLibrary(std::string* error) {
    static const Loaded loaded = Load();
    if (!loaded.complete) {
        if (error != nullptr) {
            *error = loaded.error;
        }
        return nullptr;
    }
    return &loaded.functions;
}

}  // namespace tevoro
