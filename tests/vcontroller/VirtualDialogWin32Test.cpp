// The Win32 dialog as tevoro-update.exe puts it together (SetupAPI and HID.DLL, WM_DEVICECHANGE,
// the system clock), under wine on a virtual X server, against the virtual controller. It starts
// without the controller; the harness adds it when asked through its control folder, and the
// dialog must see it arrive through WM_DEVICECHANGE and flash it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Diagnostics.h"
#include "device/win32/Win32HidBackend.h"
#include "dialog/DialogTrace.h"
#include "dialog_win32/Win32UpdateDlg.h"
#include "texts/Texts.h"
#include "texts/Win32UiLanguage.h"
#include "update/TestImage.h"
#include "vcontroller/QueryCounter.h"

#include <windows.h>

#include <commctrl.h>
#include <dbt.h>

namespace tevoro {
namespace {

constexpr DWORD kWaitMs = 60000;  // generous: every wait ends on an event
constexpr uint32_t kTotal = 32 * 1024;

std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(
        static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::wstring ClassName(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

std::wstring BoxText(HWND box) {
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if (_wcsicmp(ClassName(child).c_str(), L"Static") == 0 && !WindowText(child).empty()) {
            return WindowText(child);
        }
    }
    return {};
}

// Calls onBox once for each box that becomes active on this thread.
class BoxWatch {
public:
    explicit BoxWatch(std::function<void(HWND)> onBox) : m_OnBox(std::move(onBox)) {
        s_Current = this;
        m_Hook = SetWindowsHookExW(WH_CBT, &BoxWatch::OnCbt, nullptr, GetCurrentThreadId());
    }
    ~BoxWatch() {
        UnhookWindowsHookEx(m_Hook);
        s_Current = nullptr;
    }
    BoxWatch(const BoxWatch&) = delete;
    BoxWatch& operator=(const BoxWatch&) = delete;

private:
    static LRESULT CALLBACK OnCbt(int code, WPARAM wParam, LPARAM lParam) {
        const HWND window = reinterpret_cast<HWND>(wParam);
        if (code == HCBT_ACTIVATE && s_Current != nullptr && ClassName(window) == L"#32770" &&
            std::find(s_Current->m_Seen.begin(), s_Current->m_Seen.end(), window) ==
                s_Current->m_Seen.end()) {
            s_Current->m_Seen.push_back(window);
            s_Current->m_OnBox(window);
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    static inline BoxWatch* s_Current = nullptr;
    std::function<void(HWND)> m_OnBox;
    std::vector<HWND> m_Seen;
    HHOOK m_Hook = nullptr;
};

class ChosenFile final : public Win32FilePicker {
public:
    std::optional<std::filesystem::path> PickFile(HWND, const FilePickRequest&) override {
        return path;
    }
    std::filesystem::path path;
};

// The WM_DEVICECHANGE arrivals and removals the dialog's window receives.
struct DeviceChanges {
    int arrivals = 0;
    int removals = 0;
};

LRESULT CALLBACK CountDeviceChanges(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                    UINT_PTR, DWORD_PTR data) {
    if (message == WM_DEVICECHANGE) {
        auto* changes = reinterpret_cast<DeviceChanges*>(data);
        changes->arrivals += wParam == DBT_DEVICEARRIVAL ? 1 : 0;
        changes->removals += wParam == DBT_DEVICEREMOVECOMPLETE ? 1 : 0;
    }
    return DefSubclassProc(window, message, wParam, lParam);
}

void DropDebugLine(std::string_view) {}

// The harness's control folder, a Unix path, as wine shows it (drive Z: is the root).
std::filesystem::path ControlFolder() {
    const char* unix = std::getenv("TEVORO_VCONTROLLER_CONTROL");
    if (unix == nullptr) {
        return {};
    }
    std::string windows = std::string("Z:") + unix;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

TEST(VirtualDialogWin32, SeesTheControllerArriveAndFlashesIt) {
    const std::filesystem::path control = ControlFolder();
    ASSERT_FALSE(control.empty()) << "run this under scripts/virtual-controller.sh --wine --absent";
    SetDebugOutputHook(DropDebugLine);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tevoro-vdialog-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(dir);
    const std::vector<uint8_t> image =
        testing::PseudoRandomImage(kTotal, 0x2015, 28 + kTotal + 28, 0x5EED4321);
    ChosenFile picker;
    picker.path = dir / "firmware.dat";
    std::ofstream(picker.path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));

    Win32UiLanguage language;
    {
        const std::unique_ptr<HidBackend> backend = MakeWin32HidBackend();
        vc::test::QueryCounter counter(*backend);
        // As tevoro-update.exe records: the session's trace, kept in a state folder of the test's
        // once the update starts.
        _wputenv_s(L"TEVORO_STATE_DIR", (dir / "state").wstring().c_str());
        DialogTrace trace(counter, SystemClock::Instance());
        Win32UpdateDlg dlg({trace.Backend(), SystemClock::Instance(), language, picker, nullptr,
                            nullptr, false, trace.UpdateStarting(), &trace},
                           GetModuleHandleW(nullptr));
        dlg.Updater().SetLogPath(dir / "1.txt");
        ASSERT_TRUE(dlg.DeviceNotificationsRegistered());
        ASSERT_FALSE(IsWindowEnabled(dlg.UpdateButton())) << "no controller is plugged in yet";
        DeviceChanges changes;
        ASSERT_TRUE(SetWindowSubclass(dlg.Window(), CountDeviceChanges, 1,
                                      reinterpret_cast<DWORD_PTR>(&changes)));

        std::ofstream(control / "plug").close();
        ASSERT_TRUE(
            dlg.PumpMessagesUntil([&] { return IsWindowEnabled(dlg.UpdateButton()); }, kWaitMs))
            << "the controller's arrival did not enable the button";
        EXPECT_GE(changes.arrivals, 1)
            << "the button was enabled without a WM_DEVICECHANGE arrival";
        const DeviceChanges beforeUpdate = changes;
        const int queriesBefore = counter.TypeQueries();

        bool successBox = false;
        const BoxWatch boxes([&](HWND box) {
            if (box != dlg.OpenMessageBox()) {
                return;
            }
            successBox = true;
            const std::u16string_view expected = SuccessMessage(language);
            EXPECT_EQ(BoxText(box), std::wstring(expected.begin(), expected.end()));
            PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
        });
        SendMessageW(dlg.UpdateButton(), BM_CLICK, 0, 0);
        ASSERT_TRUE(dlg.PumpMessagesUntil(
            [&] { return !dlg.Updater().IsWorkerRunning() && IsWindowVisible(dlg.SuccessText()); },
            kWaitMs));
        EXPECT_TRUE(successBox);
        EXPECT_EQ(dlg.Updater().LastOutcome(), UpdateOutcome::Success);

        // The restart: the controller leaves and comes back (maybe while the success box still
        // holds the worker), and is asked again.
        EXPECT_TRUE(dlg.PumpMessagesUntil(
            [&] {
                return changes.removals > beforeUpdate.removals &&
                       changes.arrivals > beforeUpdate.arrivals &&
                       IsWindowEnabled(dlg.UpdateButton());
            },
            kWaitMs))
            << "the restarted controller's removal and return were not seen (removals "
            << changes.removals - beforeUpdate.removals << ", arrivals "
            << changes.arrivals - beforeUpdate.arrivals << ")";
        // The update asks no type; the ten queries are the status query's on the return.
        EXPECT_EQ(counter.TypeQueries() - queriesBefore, 10);
        RemoveWindowSubclass(dlg.Window(), CountDeviceChanges, 1);
    }
    // The session's trace was kept, the window's device events in it: the arrival before the
    // erase, the restart's removal after it.
    std::ifstream in(dir / "state" / "last-run.trace", std::ios::binary);
    const std::string kept{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t arrival = kept.find(" - event arrival");
    const size_t erase = kept.find(" out 00 05 04 00 ");
    ASSERT_NE(arrival, std::string::npos) << kept.substr(0, 2000);
    ASSERT_NE(erase, std::string::npos);
    EXPECT_LT(arrival, erase);
    EXPECT_NE(kept.find(" - event removal", erase), std::string::npos);
    SetDebugOutputHook(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tevoro
