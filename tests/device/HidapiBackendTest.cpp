#include <gtest/gtest.h>

#include <cerrno>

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

// hidapi's own text is added where it says something; one made from a stale error number
// ("Success") is not.
TEST(HidapiBackendTest, OpenErrorsGiveTheSystemsReasonOnce) {
    EXPECT_EQ(HidapiOpenErrorText(ENODEV, "Success"), "No such device");
    EXPECT_EQ(HidapiOpenErrorText(ENODEV, "ioctl (GRAWINFO): Success"), "No such device");
    EXPECT_EQ(HidapiOpenErrorText(ENODEV, ""), "No such device");
    EXPECT_EQ(
        HidapiOpenErrorText(EACCES, "Failed to open a device with path 'x': Permission denied"),
        "permission denied (Failed to open a device with path 'x': Permission denied)");
}

}  // namespace
}  // namespace tevoro
