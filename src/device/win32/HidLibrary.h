#pragma once
// The functions of HID.DLL the backend calls, taken at run time from the system directory's copy.
// The programs do not import HID.DLL: it is not one of the DLLs the system always takes from its
// own directory, and a file of that name beside the program would be loaded instead.

#include <windows.h>
// windows.h first. mingw's hidsdi.h declares C functions without extern "C".
extern "C" {
#include <hidsdi.h>
}

#include <string>

namespace tevoro {

struct HidLibrary {
    decltype(&HidD_GetAttributes) getAttributes = nullptr;
    decltype(&HidD_GetPreparsedData) getPreparsedData = nullptr;
    decltype(&HidD_FreePreparsedData) freePreparsedData = nullptr;
    decltype(&HidP_GetCaps) getCaps = nullptr;
    // Optional: without it, controllers are told apart by their paths.
    decltype(&HidD_GetSerialNumberString) getSerialNumberString = nullptr;
};

// HID.DLL's functions, loaded on the first call (thread-safe). Null when the DLL or one of the
// functions is not there: the reason goes to the diagnostic output once, and into *error (if
// given) on every call.
const HidLibrary* LoadHidLibrary(std::string* error = nullptr);

}  // namespace tevoro
