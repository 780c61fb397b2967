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
    result.complete = f.getAttributes != nullptr;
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
