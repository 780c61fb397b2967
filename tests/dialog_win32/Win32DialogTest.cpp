// The Win32 dialog through its real window, under wine and a virtual X server: template 102 as
// laid out for its font, the string resources, a whole update on the simulated controller,
// WM_DEVICECHANGE and the close question. Run once per UI language (LANG); the texts expected
// follow the language the system reports, and TEVORO_EXPECT_UI_LANGUAGE says which one that must
// be, so a run that silently fell back to English fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Diagnostics.h"
#include "dialog_win32/CommandLineHelp.h"
#include "dialog_win32/Resource.h"
#include "dialog_win32/ResourceText.h"
#include "dialog_win32/Win32DeviceEvents.h"
#include "dialog_win32/Win32MessageBox.h"
#include "dialog_win32/Win32UpdateDlg.h"
#include "sim/SimController.h"
#include "texts/Texts.h"
#include "texts/Win32UiLanguage.h"
#include "update/TestImage.h"

#include <windows.h>

#include <commctrl.h>
#include <dbt.h>

namespace tevoro {
namespace {

constexpr DWORD kWaitMs = 30000;

std::wstring Wide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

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

// The message of a box: its one static control with text.
std::wstring BoxText(HWND box) {
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if (_wcsicmp(ClassName(child).c_str(), L"Static") == 0 && !WindowText(child).empty()) {
            return WindowText(child);
        }
    }
    return {};
}

void Press(HWND button) {
    SendMessageW(button, BM_CLICK, 0, 0);
}

int ProgressPosition(const Win32UpdateDlg& dlg) {
    return static_cast<int>(SendMessageW(dlg.ProgressBar(), PBM_GETPOS, 0, 0));
}

// Calls onBox(box) once for each box (a window of the system's dialog class) as it becomes active
// on this thread: the box is complete then, and its modal wait is about to run. One at a time.
class BoxWatch {
public:
    explicit BoxWatch(std::function<void(HWND)> onBox) : m_OnBox(std::move(onBox)) {
        s_Current = this;
        m_Hook = SetWindowsHookExW(WH_CBT, &BoxWatch::OnCbt, nullptr, GetCurrentThreadId());
        EXPECT_NE(m_Hook, nullptr);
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

// Presses a button of a box once its modal wait runs (in order with the messages before it).
void PressLater(HWND box, int button) {
    PostMessageW(GetDlgItem(box, button), BM_CLICK, 0, 0);
}

// A file picker that "chooses" path at once and keeps what it was asked.
class ChosenFile final : public Win32FilePicker {
public:
    std::optional<std::filesystem::path> PickFile(HWND, const FilePickRequest& request) override {
        requests.push_back(request);
        return path;
    }
    std::optional<std::filesystem::path> path;
    std::vector<FilePickRequest> requests;
};

// Every position sent to the progress bar, in order.
LRESULT CALLBACK RecordPositions(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                 DWORD_PTR data) {
    if (message == PBM_SETPOS) {
        reinterpret_cast<std::vector<int>*>(data)->push_back(static_cast<int>(wParam));
    }
    return DefSubclassProc(window, message, wParam, lParam);
}

void DropDebugLine(std::string_view) {}

// An arrival or removal as the system sends it: with a HID interface's data (the system sends
// these; they cannot be posted, their data being a pointer).
LRESULT SendDeviceChange(HWND window, WPARAM eventCode) {
    DEV_BROADCAST_DEVICEINTERFACE_W data{};
    data.dbcc_size = sizeof data;
    data.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    return SendMessageW(window, WM_DEVICECHANGE, eventCode, reinterpret_cast<LPARAM>(&data));
}

// A simulated controller on a virtual clock, an image of three check blocks and a dialog on them.
class Win32DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetDebugOutputHook(DropDebugLine);
        m_Dir = std::filesystem::temp_directory_path() /
                ("tevoro-win32-dialog-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::create_directories(m_Dir);
        m_Image = testing::PseudoRandomImage(kTotal, 0x2015, 28 + kTotal + 28, 0x2468ACE1);
        m_Picker.path = m_Dir / "firmware.dat";
        std::ofstream(*m_Picker.path, std::ios::binary)
            .write(reinterpret_cast<const char*>(m_Image.data()),
                   static_cast<std::streamsize>(m_Image.size()));
    }
    void TearDown() override {
        m_Dialog.reset();
        m_Controller.reset();
        SetDebugOutputHook(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(m_Dir, ignored);
    }

    // chainSimEvents: the simulator's hotplug reaches the dialog; otherwise only the window's
    // WM_DEVICECHANGE does.
    Win32UpdateDlg& Open(bool chainSimEvents = true) {
        m_Controller = std::make_unique<sim::SimController>(sim::DefaultScenario(), m_Clock);
        m_Dialog = std::make_unique<Win32UpdateDlg>(
            Win32UpdateDlg::Services{m_Controller->Backend(), m_Clock, m_Language, m_Picker,
                                     chainSimEvents ? &m_Controller->Events() : nullptr},
            GetModuleHandleW(nullptr));
        m_Dialog->Updater().SetLogPath(m_Dir / "1.txt");
        return *m_Dialog;
    }

    // Runs the messages there are, and those they cause, until none is left.
    void Settle() {
        ASSERT_TRUE(m_Dialog->PumpMessagesUntil(
            [] {
                MSG msg;
                return PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) == FALSE;
            },
            kWaitMs));
    }

    std::u16string Title() const { return LoadLocalizedText(TEXT_TITLE, m_Language); }

    static constexpr uint32_t kTotal = 3 * 4096;
    std::filesystem::path m_Dir;
    std::vector<uint8_t> m_Image;
    ChosenFile m_Picker;
    VirtualClock m_Clock;
    Win32UiLanguage m_Language;
    std::unique_ptr<sim::SimController> m_Controller;
    std::unique_ptr<Win32UpdateDlg> m_Dialog;
};

TEST_F(Win32DialogTest, TheUiLanguageIsTheOneAskedFor) {
    const char* expected = std::getenv("TEVORO_EXPECT_UI_LANGUAGE");
    if (expected == nullptr) {
        GTEST_SKIP() << "TEVORO_EXPECT_UI_LANGUAGE is not set";
    }
    EXPECT_EQ(m_Language.GetUserDefaultUILanguage(), std::strtoul(expected, nullptr, 0));
}

// Dialog template 102 as the resources hold it (DLGTEMPLATEEX).
struct TemplateItem {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    std::wstring className;  // an ordinal class as its name
    std::wstring text;
};
struct DialogTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    WORD pointSize = 0, weight = 0;
    BYTE italic = 0, charset = 0;
    std::wstring typeface;
    std::vector<TemplateItem> items;
};

DialogTemplate ReadTemplate(HINSTANCE module, WORD id) {
    DialogTemplate result;
    const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));
    if (found == nullptr) {
        return result;
    }
    const auto* p = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
    const BYTE* const start = p;
    const auto word = [&p] {
        WORD w;
        std::memcpy(&w, p, 2);
        p += 2;
        return w;
    };
    const auto dword = [&p] {
        DWORD d;
        std::memcpy(&d, p, 4);
        p += 4;
        return d;
    };
    const auto text = [&] {
        std::wstring s;
        for (WORD c = word(); c != 0; c = word()) {
            s.push_back(static_cast<wchar_t>(c));
        }
        return s;
    };
    const auto nameOrOrdinal = [&] {
        if (WORD first; std::memcpy(&first, p, 2), first == 0xFFFF) {
            p += 2;
            switch (word()) {
                case 0x80:
                    return std::wstring(L"Button");
                case 0x82:
                    return std::wstring(L"Static");
                default:
                    return std::wstring(L"?");
            }
        }
        return text();
    };
    EXPECT_EQ(word(), 1);       // dlgVer
    EXPECT_EQ(word(), 0xFFFF);  // an extended template
    dword();                    // help id
    result.exStyle = dword();
    result.style = dword();
    const WORD count = word();
    result.x = static_cast<short>(word());
    result.y = static_cast<short>(word());
    result.cx = static_cast<short>(word());
    result.cy = static_cast<short>(word());
    nameOrOrdinal();  // menu
    nameOrOrdinal();  // class
    text();           // caption
    result.pointSize = word();
    result.weight = word();
    result.italic = *p++;
    result.charset = *p++;
    result.typeface = text();
    for (WORD i = 0; i < count; ++i) {
        p = start + ((p - start + 3) & ~3);  // items start on a 4-byte boundary
        TemplateItem item;
        dword();  // help id
        item.exStyle = dword();
        item.style = dword();
        item.x = static_cast<short>(word());
        item.y = static_cast<short>(word());
        item.cx = static_cast<short>(word());
        item.cy = static_cast<short>(word());
        item.id = dword();
        item.className = nameOrOrdinal();
        item.text = nameOrOrdinal();
        p += word();  // creation data
        result.items.push_back(item);
    }
    return result;
}

TEST_F(Win32DialogTest, TheWindowIsTemplate102LaidOutForItsFont) {
    const DialogTemplate dialog = ReadTemplate(GetModuleHandleW(nullptr), 102);
    EXPECT_EQ(dialog.style, 0x90C800C0u);
    EXPECT_EQ(dialog.exStyle, DWORD{WS_EX_APPWINDOW});
    EXPECT_EQ(dialog.x, 0);
    EXPECT_EQ(dialog.y, 0);
    EXPECT_EQ(dialog.cx, 273);
    EXPECT_EQ(dialog.cy, 159);
    EXPECT_EQ(dialog.pointSize, 9);
    EXPECT_EQ(dialog.weight, 400);
    EXPECT_EQ(dialog.italic, 0);
    EXPECT_EQ(dialog.charset, DEFAULT_CHARSET);
    EXPECT_EQ(dialog.typeface, L"宋体");

    struct Control {
        DWORD id;
        const wchar_t* className;
        short x, y, cx, cy;
        DWORD style;
        const wchar_t* text;
    };
    const Control controls[] = {
        {1003, L"msctls_progress32", 7, 7, 259, 14, 0x50800000, L""},
        {1009, L"Button", 7, 128, 259, 23, 0x50010000, L"USB_Update"},
        {0xFFFFFFFF, L"Static", 99, 113, 85, 12, 0x40020001, L"Updated successful!"},
        {1016, L"Static", 7, 23, 259, 82, 0x50020000,
         L"1. 手柄关机状态下按住 LB + RB 插入 USB，电源灯闪烁。\r\n\r\n2. 点击升级按钮升级。"},
    };
    ASSERT_EQ(dialog.items.size(), std::size(controls));

    // The live window: the controls in template order, placed by the dialog units of its font.
    Win32UpdateDlg& dlg = Open();
    const HWND window = dlg.Window();
    HWND child = GetWindow(window, GW_CHILD);
    for (size_t i = 0; i < std::size(controls); ++i) {
        const Control& expected = controls[i];
        const TemplateItem& item = dialog.items[i];
        SCOPED_TRACE(expected.id);
        EXPECT_EQ(item.id, expected.id);
        EXPECT_EQ(_wcsicmp(item.className.c_str(), expected.className), 0) << item.className;
        EXPECT_EQ(item.style, expected.style);
        EXPECT_EQ(item.exStyle, 0u);
        EXPECT_EQ(item.x, expected.x);
        EXPECT_EQ(item.y, expected.y);
        EXPECT_EQ(item.cx, expected.cx);
        EXPECT_EQ(item.cy, expected.cy);
        EXPECT_EQ(item.text, expected.text);

        ASSERT_NE(child, nullptr);
        EXPECT_EQ(GetDlgCtrlID(child) & 0xFFFF, static_cast<int>(expected.id & 0xFFFF));
        EXPECT_EQ(_wcsicmp(ClassName(child).c_str(), expected.className), 0) << ClassName(child);
        // Position and size map on their own, as the dialog manager maps them.
        RECT pixels{expected.x, expected.y, expected.cx, expected.cy};
        ASSERT_TRUE(MapDialogRect(window, &pixels));
        RECT actual;
        GetWindowRect(child, &actual);
        MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&actual), 2);
        EXPECT_EQ(actual.left, pixels.left);
        EXPECT_EQ(actual.top, pixels.top);
        EXPECT_EQ(actual.right - actual.left, pixels.right);
        EXPECT_EQ(actual.bottom - actual.top, pixels.bottom);
        EXPECT_EQ(IsWindowVisible(child) != FALSE, (expected.style & WS_VISIBLE) != 0);
        child = GetWindow(child, GW_HWNDNEXT);
    }
    // After the template's controls only our own line for a controller in use, hidden until then.
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(GetDlgCtrlID(child), IDC_NOTICE);
    EXPECT_EQ(child, dlg.Notice());
    EXPECT_FALSE(IsWindowVisible(child));
    child = GetWindow(child, GW_HWNDNEXT);
    EXPECT_EQ(child, nullptr) << "a control the template does not have";

    RECT size{0, 0, 273, 159};
    ASSERT_TRUE(MapDialogRect(window, &size));
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, size.right);
    EXPECT_EQ(client.bottom, size.bottom);

    const LONG frame = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_MINIMIZEBOX |
                       WS_MAXIMIZEBOX | WS_THICKFRAME;
    EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & frame,
              WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME);
    EXPECT_NE(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_EQ(WindowText(window), Wide(Title()));

    PBRANGE range{};
    SendMessageW(dlg.ProgressBar(), PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 100);
    EXPECT_EQ(ProgressPosition(dlg), 0);
}

TEST_F(Win32DialogTest, TheStringResourcesAreTheTextTable) {
    const HINSTANCE module = GetModuleHandleW(nullptr);
    // Every id of the resource blocks that hold texts, and those around them.
    for (uint32_t id = 0; id < 512; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(LoadStringResource(module, id), LoadStringById(id));
    }
    EXPECT_EQ(LoadStringResource(module, 129), u"搜索");
    EXPECT_EQ(LoadStringResource(module, 251), u"");
    EXPECT_EQ(LoadResourceText(module, TEXT_TITLE, m_Language), u"Tevoro Update v2.16");
    EXPECT_EQ(LoadResourceText(module, TEXT_FILE_TYPE, m_Language),
              LoadLocalizedText(TEXT_FILE_TYPE, m_Language));
}

TEST_F(Win32DialogTest, AWholeUpdateFromTheButtonToTheControllerComingBack) {
    Win32UpdateDlg& dlg = Open();
    ASSERT_TRUE(IsWindowEnabled(dlg.UpdateButton()));
    EXPECT_EQ(WindowText(dlg.InstructionText()), Wide(InstructionText(m_Language)));
    EXPECT_EQ(WindowText(dlg.SuccessText()), Wide(SuccessText(m_Language)));
    EXPECT_FALSE(IsWindowVisible(dlg.SuccessText()));

    std::vector<int> positions;
    ASSERT_TRUE(SetWindowSubclass(dlg.ProgressBar(), RecordPositions, 1,
                                  reinterpret_cast<DWORD_PTR>(&positions)));
    bool boxSeen = false;
    const BoxWatch closeBox([&](HWND box) {
        if (box != dlg.OpenMessageBox()) {
            return;  // the dialog itself, active again
        }
        boxSeen = true;
        EXPECT_EQ(BoxText(box), Wide(SuccessMessage(m_Language)));
        EXPECT_EQ(WindowText(box), Wide(Title()));
        EXPECT_EQ(ProgressPosition(dlg), 0);
        EXPECT_FALSE(IsWindowVisible(dlg.SuccessText()));
        EXPECT_FALSE(IsWindowEnabled(dlg.Window())) << "the box's owner takes no input";
        PressLater(box, IDOK);
    });

    Press(dlg.UpdateButton());
    ASSERT_TRUE(dlg.PumpMessagesUntil(
        [&] { return !dlg.Updater().IsWorkerRunning() && IsWindowVisible(dlg.SuccessText()); },
        kWaitMs));
    EXPECT_TRUE(boxSeen);
    EXPECT_EQ(dlg.Updater().LastOutcome(), UpdateOutcome::Success);
    EXPECT_FALSE(IsWindowEnabled(dlg.UpdateButton()));
    RemoveWindowSubclass(dlg.ProgressBar(), RecordPositions, 1);

    ASSERT_EQ(m_Picker.requests.size(), 1u);
    EXPECT_EQ(m_Picker.requests[0].filterDescription, ImageFilterDescription(m_Language));
    EXPECT_EQ(m_Picker.requests[0].pattern, u"*.dat");

    // The bar climbs to full and never goes back until the success resets it.
    ASSERT_GE(positions.size(), 3u);
    EXPECT_EQ(positions.back(), 0);
    EXPECT_TRUE(std::is_sorted(positions.begin() + 1, positions.end() - 1));
    EXPECT_GE(positions[positions.size() - 2], 99);

    const std::vector<uint8_t> flash = m_Controller->Flash();
    ASSERT_GE(flash.size(), kTotal);
    EXPECT_TRUE(std::equal(m_Image.begin() + 28, m_Image.begin() + 28 + kTotal, flash.begin()));

    // The restarted controller goes and comes back; the dialog asks it again.
    m_Controller->DeliverDueEvents();
    m_Clock.Advance(m_Controller->GetScenario().restartDelay);
    m_Controller->DeliverDueEvents();
    EXPECT_TRUE(
        dlg.PumpMessagesUntil([&] { return IsWindowEnabled(dlg.UpdateButton()); }, kWaitMs));
    EXPECT_FALSE(dlg.Updater().IsUpdatingFlagSet());
}

TEST(Win32DeviceEvents, MessageCodesBecomeDeviceChanges) {
    const struct {
        WPARAM code;
        std::optional<DeviceChange> change;
    } cases[] = {
        {DBT_DEVICEARRIVAL, DeviceChange::Arrival},
        {DBT_DEVICEREMOVECOMPLETE, DeviceChange::RemoveComplete},
        {DBT_DEVNODES_CHANGED, DeviceChange::NodesChanged},
        {0x00018000, DeviceChange::Arrival},  // only the low 16 bits count
        {DBT_DEVICEQUERYREMOVE, std::nullopt},
        {DBT_CONFIGCHANGED, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceChangeFromMessage(c.code), c.change) << std::hex << c.code;
    }
}

TEST_F(Win32DialogTest, DeviceChangeMessagesDecideByTheirCode) {
    // Only the window's messages reach the dialog: the simulator plugs and unplugs silently.
    Win32UpdateDlg& dlg = Open(false);
    const HWND window = dlg.Window();
    EXPECT_TRUE(dlg.DeviceNotificationsRegistered()) << "RegisterDeviceNotificationW failed";
    ASSERT_TRUE(IsWindowEnabled(dlg.UpdateButton()));

    // A change in the device tree (a broadcast without data, so it can be posted) with the
    // controller there changes nothing, even to a disabled button.
    EnableWindow(dlg.UpdateButton(), FALSE);
    PostMessageW(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    Settle();
    EXPECT_FALSE(IsWindowEnabled(dlg.UpdateButton()));
    EnableWindow(dlg.UpdateButton(), TRUE);

    // The controller goes: the button is disabled and the title restored.
    m_Controller->Unplug();
    SetWindowTextW(window, L"elsewhere");
    EXPECT_EQ(SendDeviceChange(window, DBT_DEVICEREMOVECOMPLETE), TRUE);
    Settle();
    EXPECT_FALSE(IsWindowEnabled(dlg.UpdateButton()));
    EXPECT_EQ(WindowText(window), Wide(Title()));

    // A code of no interest does not even search, and is granted.
    SetWindowTextW(window, L"elsewhere");
    EnableWindow(dlg.UpdateButton(), TRUE);
    EXPECT_EQ(SendDeviceChange(window, DBT_DEVICEQUERYREMOVE), TRUE);
    Settle();
    EXPECT_TRUE(IsWindowEnabled(dlg.UpdateButton()));
    EXPECT_EQ(WindowText(window), L"elsewhere");
    EnableWindow(dlg.UpdateButton(), FALSE);

    // It comes back: the status query asks ten times and enables the button.
    m_Controller->Plug();
    const uint32_t queries = m_Controller->CommandCount(8);
    EXPECT_EQ(SendDeviceChange(window, DBT_DEVICEARRIVAL), TRUE);
    Settle();
    EXPECT_TRUE(IsWindowEnabled(dlg.UpdateButton()));
    EXPECT_EQ(m_Controller->CommandCount(8), queries + 10);
}

// Closing during an update asks Yes/No, default No.
TEST_F(Win32DialogTest, CloseQuestionNoGoesOnYesStopsAndCloses) {
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        Win32UpdateDlg& dlg = Open();
        {
            bool asked = false;
            const BoxWatch answer([&](HWND box) {
                if (box == dlg.OpenStopQuestion()) {
                    asked = true;
                    EXPECT_EQ(BoxText(box),
                              Wide(LoadLocalizedText(TEXT_STOP_QUESTION, m_Language)));
                    if (yes) {
                        PressLater(box, IDYES);
                    } else {
                        // Enter takes the default answer, No.
                        PostMessageW(box, WM_KEYDOWN, VK_RETURN, 0);
                        PostMessageW(box, WM_KEYUP, VK_RETURN, 0);
                    }
                } else if (box == dlg.OpenMessageBox()) {
                    PressLater(box, IDOK);
                }
            });
            Press(dlg.UpdateButton());
            ASSERT_TRUE(dlg.Updater().IsWorkerRunning());
            PostMessageW(dlg.Window(), WM_COMMAND, IDCANCEL, 0);
            ASSERT_TRUE(dlg.PumpMessagesUntil(
                [&] {
                    return !dlg.Updater().IsWorkerRunning() &&
                           (dlg.HasEnded() || IsWindowVisible(dlg.SuccessText()));
                },
                kWaitMs));
            EXPECT_TRUE(asked);
            if (yes) {
                EXPECT_TRUE(dlg.HasEnded());
                EXPECT_EQ(dlg.Result(), DialogResult::Rejected);
                EXPECT_EQ(dlg.Updater().LastOutcome(), UpdateOutcome::Stopped);
            } else {
                EXPECT_FALSE(dlg.HasEnded());
                EXPECT_EQ(dlg.Updater().LastOutcome(), UpdateOutcome::Success);
            }
        }
        m_Dialog.reset();
    }
}

TEST_F(Win32DialogTest, AnUnansweredCloseQuestionGoesWhenTheRunEnds) {
    Win32UpdateDlg& dlg = Open();
    HWND question = nullptr;
    bool questionGoneBeforeBox = false;
    const BoxWatch watch([&](HWND box) {
        if (box == dlg.OpenStopQuestion()) {
            question = box;  // and no answer
        } else if (box == dlg.OpenMessageBox()) {
            questionGoneBeforeBox = question != nullptr && IsWindowVisible(question) == FALSE;
            PressLater(box, IDOK);
        }
    });
    Press(dlg.UpdateButton());
    PostMessageW(dlg.Window(), WM_COMMAND, IDCANCEL, 0);
    ASSERT_TRUE(dlg.PumpMessagesUntil(
        [&] { return !dlg.Updater().IsWorkerRunning() && IsWindowVisible(dlg.SuccessText()); },
        kWaitMs));
    EXPECT_NE(question, nullptr);
    EXPECT_TRUE(questionGoneBeforeBox);
    EXPECT_FALSE(IsWindow(question));
    EXPECT_EQ(dlg.OpenStopQuestion(), nullptr);
    EXPECT_FALSE(dlg.HasEnded());
    EXPECT_EQ(dlg.Updater().LastOutcome(), UpdateOutcome::Success);
}

// The session's end waits while an update runs; when it ends all the same, the update is asked
// to stop, waited for, and the dialog ends.
TEST_F(Win32DialogTest, TheSessionsEndWaitsForAnUpdateAndThenStopsIt) {
    Win32UpdateDlg& dlg = Open();
    const BoxWatch dismiss([&](HWND box) { PressLater(box, IDOK); });
    EXPECT_EQ(SendMessageW(dlg.Window(), WM_QUERYENDSESSION, 0, 0), TRUE) << "idle: no objection";
    Press(dlg.UpdateButton());
    ASSERT_TRUE(dlg.Updater().IsWorkerRunning());
    EXPECT_EQ(SendMessageW(dlg.Window(), WM_QUERYENDSESSION, 0, 0), FALSE);

    SendMessageW(dlg.Window(), WM_ENDSESSION, TRUE, 0);
    EXPECT_FALSE(dlg.Updater().IsWorkerRunning());
    EXPECT_TRUE(dlg.HasEnded());
    EXPECT_EQ(dlg.Updater().LastOutcome(), UpdateOutcome::Stopped);
    EXPECT_EQ(SendMessageW(dlg.Window(), WM_QUERYENDSESSION, 0, 0), TRUE);
}

// How wide the caption text is in the font the system draws captions with.
int CaptionTextWidth(const std::wstring& caption) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    EXPECT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0));
    const HFONT font = CreateFontIndirectW(&metrics.lfCaptionFont);
    const HDC dc = GetDC(nullptr);
    const HGDIOBJ old = SelectObject(dc, font);
    SIZE size{};
    GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    DeleteObject(font);
    return size.cx;
}

// Each box of the dialog, in the language of the run: the caption and the text byte for byte and
// whole (the caption beside the close box, the text inside its control), and the buttons and
// answers of the system's box: OK takes Escape; the question, No by default, ignores it.
TEST_F(Win32DialogTest, BoxesShowTheirWholeCaptionAndText) {
    Win32UpdateDlg& dlg = Open();
    const std::wstring caption = Wide(Title());
    const std::u16string longFolder =
        u"C:\\Users\\" + std::u16string(120, u'x') + u"\\AppData\\Local\\tevoro-update";
    const struct {
        std::u16string text;
        UINT type;
    } cases[] = {
        {std::u16string(SuccessMessage(m_Language)), MB_OK},  // shorter than the caption
        {std::u16string(FILE_MISMATCH_MESSAGE), MB_OK},
        {LoadLocalizedText(TEXT_UPDATE_FAILED_BOOT, m_Language), MB_OK},
        {LoadLocalizedText(TEXT_UPDATE_FAILED, m_Language) + u"\r\n\r\n" +
             LogFolderLine(longFolder, m_Language),
         MB_OK},
        {LoadLocalizedText(TEXT_STOP_QUESTION, m_Language), MB_YESNO | MB_DEFBUTTON2},
    };
    for (const auto& c : cases) {
        const std::wstring text = Wide(c.text);
        SCOPED_TRACE(::testing::PrintToString(text));
        const bool question = c.type != MB_OK;
        bool seen = false;
        HWND open = nullptr;
        const BoxWatch watch([&](HWND box) {
            if (box != open) {
                return;  // the dialog itself, active again
            }
            seen = true;
            EXPECT_EQ(WindowText(box), caption);
            EXPECT_EQ(BoxText(box), text);

            RECT window;
            RECT client;
            GetWindowRect(box, &window);
            GetClientRect(box, &client);
            int closeWidth = GetSystemMetrics(SM_CXSIZE);
            TITLEBARINFOEX bar{};
            bar.cbSize = sizeof bar;
            SendMessageW(box, WM_GETTITLEBARINFOEX, 0, reinterpret_cast<LPARAM>(&bar));
            if (bar.rgrect[5].right > bar.rgrect[5].left) {
                closeWidth = bar.rgrect[5].right - bar.rgrect[5].left;
            }
            const int frames = (window.right - window.left) - client.right;
            EXPECT_GE(window.right - window.left - frames - closeWidth, CaptionTextWidth(caption));

            const HWND textControl = GetDlgItem(box, BOX_TEXT_ID);
            ASSERT_NE(textControl, nullptr);
            RECT shown;
            GetClientRect(textControl, &shown);
            RECT needed = shown;
            const HDC dc = GetDC(textControl);
            const HGDIOBJ old = SelectObject(
                dc, reinterpret_cast<HGDIOBJ>(SendMessageW(textControl, WM_GETFONT, 0, 0)));
            DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &needed,
                      DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX | DT_EDITCONTROL);
            SelectObject(dc, old);
            ReleaseDC(textControl, dc);
            EXPECT_LE(needed.right - needed.left, shown.right);
            EXPECT_LE(needed.bottom - needed.top, shown.bottom);

            const LRESULT defaultId = SendMessageW(box, DM_GETDEFID, 0, 0);
            ASSERT_EQ(HIWORD(defaultId), DC_HASDEFID);
            EXPECT_EQ(LOWORD(defaultId), question ? IDNO : IDOK);
            EXPECT_EQ(GetDlgItem(box, IDYES) != nullptr, question);
            EXPECT_EQ(GetDlgItem(box, IDNO) != nullptr, question);
            EXPECT_EQ(GetDlgItem(box, IDOK) != nullptr, !question);
            PostMessageW(box, WM_KEYDOWN, VK_ESCAPE, 0);
            PostMessageW(box, WM_KEYUP, VK_ESCAPE, 0);
            if (question) {
                PressLater(box, IDYES);  // Escape left the question open
            }
        });
        const int answer =
            RunOwnedMessageBox(dlg.Window(), caption, text, c.type, m_Language, &open);
        EXPECT_TRUE(seen);
        EXPECT_EQ(answer, question ? IDYES : IDOK);
        EXPECT_EQ(open, nullptr);
    }
}

// /? and the other ways of asking, wherever they stand, answer with a box of the program's name,
// version and usage, captioned with its title; other arguments do not.
TEST(Win32CommandLine, HelpAndVersionAnswerWithABox) {
    const std::wstring usage = L"Usage: tevoro-update.exe [/?]";
    const std::wstring expected = L"tevoro-update.exe " TEVORO_VERSION_W L"\r\n\r\n" + usage;
    const struct {
        std::vector<std::wstring> args;
        bool answered;
    } cases[] = {
        {{L"/?"}, true},
        {{L"-?"}, true},
        {{L"-h"}, true},
        {{L"--help"}, true},
        {{L"-v"}, true},
        {{L"--version"}, true},
        {{L"--press", L"/?"}, true},
        {{}, false},
        {{L"scenario.json"}, false},
        {{L"/help"}, false},
        {{L"--image", L"fw.dat"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const std::optional<std::wstring> help =
            CommandLineHelp(c.args, L"tevoro-update.exe", usage);
        EXPECT_EQ(help.has_value(), c.answered);
        if (help) {
            EXPECT_EQ(*help, expected);
        }
    }

    const Win32UiLanguage language;
    const std::u16string title = LoadLocalizedText(TEXT_TITLE, language);
    bool seen = false;
    const BoxWatch watch([&](HWND box) {
        seen = true;
        EXPECT_EQ(WindowText(box), Wide(title));
        EXPECT_EQ(BoxText(box), expected);
        PressLater(box, IDOK);
    });
    ShowCommandLineHelp(GetModuleHandleW(nullptr), language, expected);
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tevoro
