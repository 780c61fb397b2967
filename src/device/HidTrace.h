#pragma once
// A report trace: wraps any HID backend and records every report exchanged to a text file.

#include <filesystem>
#include <memory>

#include "base/Clock.h"
#include "device/HidBackend.h"

namespace tevoro {

// Returns a backend that forwards to inner and appends each write, read, time-out and failure to
// the trace file. Null (and error set) when the file cannot be created.
std::unique_ptr<HidBackend> MakeTracingBackend(HidBackend& inner, const std::filesystem::path& file,
                                               Clock& clock, std::string* error = nullptr);

}  // namespace tevoro
