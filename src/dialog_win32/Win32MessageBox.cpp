#include "dialog_win32/Win32MessageBox.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/Diagnostics.h"
#include "texts/Texts.h"

namespace tevoro {

namespace {

struct BoxButtonSpec {
    int id;
    BoxButton label;
};

// What the box's procedure needs; lives on RunOwnedMessageBox's stack while the box runs.
struct BoxState {
    HWND owner;
    const std::wstring& caption;
    const std::wstring& text;
    bool question;  // Yes and No, else OK
    int defaultId;
    const UiLanguage& language;
    HWND* open;
    HFONT font = nullptr;
    bool made = false;  // the dialog manager made the box
};

std::wstring Wide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

// The work area of the screen the owner is on.
RECT WorkArea(HWND owner) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (GetMonitorInfoW(MonitorFromWindow(owner, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
        return monitor.rcWork;
    }
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    return work;
}

// The width of the caption bar's parts that are not its text: the frame on both sides, the inset of
// the text and, on the right, the close box (as the system reports it, where it can).
int CaptionChrome(HWND box, int frameWidth, int gap) {
    int closeWidth = GetSystemMetrics(SM_CXSIZE);
    TITLEBARINFOEX bar{};
    bar.cbSize = sizeof bar;
    SendMessageW(box, WM_GETTITLEBARINFOEX, 0, reinterpret_cast<LPARAM>(&bar));
    const RECT& close = bar.rgrect[5];
    if (close.right > close.left) {
        closeWidth = std::max<int>(closeWidth, close.right - close.left);
    }
    return 2 * frameWidth + 3 * gap + closeWidth;
}

// Makes the controls and gives the box its size and place. Everything in pixels, measured with the
// fonts the system uses for boxes (the text) and captions; margins and buttons in the dialog units
// of the text's font.
void LayOut(HWND box, BoxState& state) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    HFONT captionFont = nullptr;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        state.font = CreateFontIndirectW(&metrics.lfMessageFont);
        captionFont = CreateFontIndirectW(&metrics.lfCaptionFont);
    }
    const auto font =
        state.font != nullptr ? state.font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    SetWindowTextW(box, state.caption.c_str());

    const HDC dc = GetDC(box);
    const HGDIOBJ oldFont = SelectObject(dc, font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    static constexpr std::wstring_view kLetters =
        L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE letters{};
    GetTextExtentPoint32W(dc, kLetters.data(), static_cast<int>(kLetters.size()), &letters);
    const int baseX = std::max<int>(1, (letters.cx / 26 + 1) / 2);
    const int baseY = std::max<int>(1, tm.tmHeight);
    const auto dluX = [baseX](int n) { return MulDiv(n, baseX, 4); };
    const auto dluY = [baseY](int n) { return MulDiv(n, baseY, 8); };
    const int margin = dluX(7);
    const int marginY = dluY(7);

    // The text, its lines broken at three quarters of the screen's width at most.
    const RECT work = WorkArea(state.owner);
    const int workWidth = std::max<int>(1, work.right - work.left);
    constexpr UINT kTextFormat = DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX | DT_EDITCONTROL;
    RECT textRect{0, 0, std::max(1, workWidth * 3 / 4 - 2 * margin), 0};
    DrawTextW(dc, state.text.c_str(), static_cast<int>(state.text.size()), &textRect,
              kTextFormat | DT_CALCRECT);
    const int textWidth = textRect.right - textRect.left;
    const int textHeight = std::max<int>(textRect.bottom - textRect.top, baseY);

    // The buttons: one width for all, at least 50 dialog units, enough for the widest label.
    std::array<BoxButtonSpec, 2> buttons{};
    size_t buttonCount = 0;
    if (state.question) {
        buttons = {{{IDYES, BoxButton::Yes}, {IDNO, BoxButton::No}}};
        buttonCount = 2;
    } else {
        buttons[0] = {IDOK, BoxButton::Ok};
        buttonCount = 1;
    }
    int buttonWidth = dluX(50);
    for (size_t i = 0; i < buttonCount; ++i) {
        const std::wstring label = Wide(BoxButtonText(buttons[i].label, state.language));
        RECT labelRect{};
        DrawTextW(dc, label.c_str(), static_cast<int>(label.size()), &labelRect,
                  DT_SINGLELINE | DT_CALCRECT);
        buttonWidth = std::max<int>(buttonWidth, labelRect.right - labelRect.left + dluX(8));
    }
    const int buttonHeight = dluY(14);
    const int buttonGap = dluX(4);
    const int buttonsWidth =
        static_cast<int>(buttonCount) * buttonWidth + static_cast<int>(buttonCount - 1) * buttonGap;

    SIZE captionSize{};
    SelectObject(dc, captionFont != nullptr ? captionFont : font);
    GetTextExtentPoint32W(dc, state.caption.c_str(), static_cast<int>(state.caption.size()),
                          &captionSize);
    SelectObject(dc, oldFont);
    ReleaseDC(box, dc);
    if (captionFont != nullptr) {
        DeleteObject(captionFont);
    }

    // The client area fits the text and the buttons; the window then grows to fit its caption.
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(box, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(box, GWL_EXSTYLE));
    int clientWidth = std::max(textWidth, buttonsWidth) + 2 * margin;
    const int clientHeight = marginY + textHeight + marginY + buttonHeight + marginY;
    RECT frame{0, 0, clientWidth, clientHeight};
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    const int frameWidth = (frame.right - frame.left - clientWidth) / 2;
    SetWindowPos(box, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    const int captionWidth = captionSize.cx + CaptionChrome(box, frameWidth, dluX(4));
    int windowWidth = frame.right - frame.left;
    if (windowWidth < captionWidth) {
        clientWidth += captionWidth - windowWidth;
        windowWidth = captionWidth;
    }
    windowWidth = std::min(windowWidth, workWidth);
    const int windowHeight = frame.bottom - frame.top;

    // Over the middle of the owner, else of the screen; inside the work area.
    RECT around = work;
    if (state.owner != nullptr && IsWindowVisible(state.owner) && !IsIconic(state.owner)) {
        GetWindowRect(state.owner, &around);
    }
    int x = (around.left + around.right - windowWidth) / 2;
    int y = (around.top + around.bottom - windowHeight) / 2;
    x = std::clamp<int>(x, work.left, std::max<int>(work.left, work.right - windowWidth));
    y = std::clamp<int>(y, work.top, std::max<int>(work.top, work.bottom - windowHeight));
    SetWindowPos(box, nullptr, x, y, windowWidth, windowHeight, SWP_NOZORDER | SWP_NOACTIVATE);

    // The controls, in tab order: the text, then the buttons centred under it.
    const auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(box, GWLP_HINSTANCE));
    const HWND text = CreateWindowExW(
        0, L"STATIC", state.text.c_str(),
        WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL, margin, marginY,
        clientWidth - 2 * margin, textHeight, box,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(BOX_TEXT_ID)), instance, nullptr);
    SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    int buttonX = (clientWidth - buttonsWidth) / 2;
    const int buttonY = marginY + textHeight + marginY;
    for (size_t i = 0; i < buttonCount; ++i) {
        const int id = buttons[i].id;
        DWORD buttonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
        buttonStyle |= id == state.defaultId ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
        buttonStyle |= i == 0 ? WS_GROUP : 0;
        const HWND button = CreateWindowExW(
            0, L"BUTTON", Wide(BoxButtonText(buttons[i].label, state.language)).c_str(),
            buttonStyle, buttonX, buttonY, buttonWidth, buttonHeight, box,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
        SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        buttonX += buttonWidth + buttonGap;
    }

    if (state.question) {
        // Yes or No must be chosen: no close box, as on the system's box.
        EnableMenuItem(GetSystemMenu(box, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    }
    SendMessageW(box, DM_SETDEFID, static_cast<WPARAM>(state.defaultId), 0);
    SetFocus(GetDlgItem(box, state.defaultId));
}

INT_PTR CALLBACK BoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* const state = reinterpret_cast<BoxState*>(lParam);
        SetWindowLongPtrW(box, DWLP_USER, lParam);
        state->made = true;
        *state->open = box;
        LayOut(box, *state);
        return FALSE;  // the focus is set
    }
    auto* const state = reinterpret_cast<BoxState*>(GetWindowLongPtrW(box, DWLP_USER));
    if (state == nullptr) {
        return FALSE;
    }
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK:
                case IDYES:
                case IDNO:
                    EndDialog(box, LOWORD(wParam));
                    break;
                case IDCANCEL:  // Escape, the close box
                    if (!state->question) {
                        EndDialog(box, IDOK);
                    }
                    break;
                default:
                    break;
            }
            return TRUE;
        case WM_DESTROY:
            if (state->font != nullptr) {
                DeleteObject(state->font);
                state->font = nullptr;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

// An empty dialog template: the box's frame. Its controls are made once the fonts are measured.
struct alignas(4) BoxTemplate {
    DLGTEMPLATE header;
    WORD menu = 0;
    WORD windowClass = 0;
    WORD title = 0;
};

}  // namespace

int RunOwnedMessageBox(HWND owner, const std::wstring& caption, const std::wstring& text, UINT type,
                       const UiLanguage& language, HWND* open) {
    const HWND outer = *open;
    *open = nullptr;
    const bool question = (type & MB_TYPEMASK) == MB_YESNO;
    const int defaultId = !question ? IDOK : (type & MB_DEFMASK) == MB_DEFBUTTON2 ? IDNO : IDYES;
    BoxState state{owner, caption, text, question, defaultId, language, open};

    BoxTemplate frame{};
    frame.header.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_NOIDLEMSG;
    const auto instance =
        owner != nullptr ? reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(owner, GWLP_HINSTANCE))
                         : GetModuleHandleW(nullptr);
    INT_PTR answer = DialogBoxIndirectParamW(instance, &frame.header, owner, BoxProc,
                                             reinterpret_cast<LPARAM>(&state));
    if (!state.made) {
        DebugOutput("cannot show the box of our own (error " + std::to_string(GetLastError()) +
                    "); the system's box shows it\n");
        *open = nullptr;
        answer = MessageBoxW(owner, text.c_str(), caption.c_str(), type);
        if (answer == 0) {
            DebugOutput("MessageBoxW failed: error " + std::to_string(GetLastError()) + "\n");
        }
    }
    *open = outer;
    return static_cast<int>(answer);
}

}  // namespace tevoro
