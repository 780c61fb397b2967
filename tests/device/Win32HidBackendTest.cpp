#include <gtest/gtest.h>

#include "device/win32/Win32HidBackend.h"

namespace tevoro {
namespace {

// Runs on any Windows (and under wine, which lists a HID mouse and keyboard of its own): every
// interface listed has a path, and a path that is not there fails as "not found" with the
// system's own words.
TEST(Win32HidBackendTest, EnumeratesAndExplainsAFailedOpen) {
    auto backend = MakeWin32HidBackend();
    for (const auto& info : backend->Enumerate()) {
        EXPECT_FALSE(info.path.empty());
    }
    HidError error;
    EXPECT_EQ(backend->Open(R"(\\?\hid#vid_1209&pid_3208#0#{4d1e55b2-f16f-11cf-88cb-001111000030})",
                            HidOpenMode::Probe, &error),
              nullptr);
    EXPECT_EQ(error.kind, HidErrorKind::NotFound) << error.text;
    EXPECT_EQ(error.text.rfind("CreateFileW: ", 0), 0u) << error.text;
    EXPECT_NE(error.text.find("(error "), std::string::npos) << error.text;
}

// Interfaces that are listed can be opened for their attributes or are skipped; nothing listed is
// the controller on a machine without one, and no open mode leaves a read pending.
TEST(Win32HidBackendTest, ListedInterfacesAnswerOrFailCleanly) {
    auto backend = MakeWin32HidBackend();
    for (const auto& info : backend->Enumerate()) {
        HidError error;
        auto handle = backend->Open(info.path, HidOpenMode::Read, &error);
        if (!handle) {
            EXPECT_NE(error.kind, HidErrorKind::None);
            EXPECT_FALSE(error.text.empty());
            continue;
        }
        uint8_t data[64] = {};
        const int n = handle->Read(data, sizeof data, std::chrono::milliseconds(20));
        EXPECT_GE(n, -1);
        EXPECT_LE(n, 64);
    }
}

TEST(Win32HidBackendTest, IdsFromInterfacePath) {
    struct Case {
        const char* path;
        bool found;
        uint16_t vendorId;
        uint16_t productId;
    };
    const Case cases[] = {
        {R"(\\?\hid#vid_1209&pid_3208#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
         true, 0x1209, 0x3208},
        {R"(\\?\HID#VID_845E&PID_0001#1&2d595ca7&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
         true, 0x845E, 0x0001},
        {R"(\\?\hid#vid_12g9&pid_3208#x)", false, 0, 0},  // not hexadecimal
        {R"(\\?\hid#vid_1209#x)", false, 0, 0},           // no product
        {R"(\\?\hid#vid_12)", false, 0, 0},               // cut short
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto ids = UsbIdsFromInterfacePath(c.path);
        ASSERT_EQ(ids.has_value(), c.found) << c.path;
        if (ids) {
            EXPECT_EQ(ids->vendorId, c.vendorId) << c.path;
            EXPECT_EQ(ids->productId, c.productId) << c.path;
        }
    }
}

}  // namespace
}  // namespace tevoro
