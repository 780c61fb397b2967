#include "dialog_win32/Win32FilePicker.h"

#include <commdlg.h>

#include <string>
#include <vector>

#include "base/Diagnostics.h"

namespace tevoro {

std::wstring FileDialogFilter(const FilePickRequest& request) {
    std::wstring filter(request.filterDescription.begin(), request.filterDescription.end());
    filter.push_back(L'\0');
    filter.append(request.pattern.begin(), request.pattern.end());
    filter.push_back(L'\0');
    filter.push_back(L'\0');
    return filter;
}

std::optional<std::filesystem::path> OpenFileDialog::PickFile(HWND owner,
                                                              const FilePickRequest& request) {
    const std::wstring filter = FileDialogFilter(request);
    const std::wstring startDirectory = request.startDirectory.wstring();
    // Room for a long path; the dialog reports a longer one as an error below.
    std::vector<wchar_t> file(32768, L'\0');

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrInitialDir = startDirectory.empty() ? nullptr : startDirectory.c_str();
    // A name typed without an extension means the .dat of that name.
    ofn.lpstrDefExt = L"dat";
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_FILEMUSTEXIST |
                OFN_PATHMUSTEXIST;
    m_Owner = owner;
    m_Dismissed = false;
    const BOOL chosen = GetOpenFileNameW(&ofn);
    m_Owner = nullptr;
    if (m_Dismissed) {
        return std::nullopt;
    }
    if (chosen == 0) {
        const DWORD error = CommDlgExtendedError();
        if (error != 0) {
            // Not a cancel: the dialog itself failed (for example a path longer than the buffer).
            DebugOutput("the file dialog failed: error " + std::to_string(error) + "\n");
            const std::wstring text = L"无法打开文件对话框 / The file dialog failed (error " +
                                      std::to_wstring(error) + L").";
            MessageBoxW(owner, text.c_str(), nullptr, MB_OK | MB_ICONERROR);
        }
        return std::nullopt;
    }
    return std::filesystem::path(file.data());
}

void OpenFileDialog::Dismiss() {
    if (m_Owner == nullptr) {
        return;
    }
    m_Dismissed = true;
    // The system's file dialog is a dialog window ("#32770") of this thread owned by the owner;
    // its Cancel command closes it, and GetOpenFileNameW returns.
    struct Search {
        HWND owner;
        HWND found;
    } search{m_Owner, nullptr};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            wchar_t name[16] = {};
            GetClassNameW(window, name, 16);
            if (GetWindow(window, GW_OWNER) == s->owner && std::wstring(name) == L"#32770") {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) {
        PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
}

}  // namespace tevoro
