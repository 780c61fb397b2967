#include <gtest/gtest.h>

#include "device/hidapi/HidapiBackend.h"

namespace tevoro {
namespace {

// Runs on machines without any HID device: the backend must still answer sensibly.
TEST(HidapiBackendTest, EnumeratesAndExplainsAFailedOpen) {
    auto backend = MakeHidapiBackend();
    for (const auto& info : backend->Enumerate()) {
        EXPECT_FALSE(info.path.empty());
    }
    HidError error;
    EXPECT_EQ(backend->Open("/nonexistent/hidraw99", HidOpenMode::Probe, &error), nullptr);
    EXPECT_NE(error.text.find("No such file"), std::string::npos) << error.text;
    EXPECT_EQ(error.kind, HidErrorKind::NotFound);
}

}  // namespace
}  // namespace tevoro
