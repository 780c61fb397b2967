#pragma once
// The application: runs the main dialog modally; the process ends when it closes.

#include "dialog_qt/UpdateDlg.h"

namespace tevoro {

class CUpdateApp {
public:
    explicit CUpdateApp(CUpdateDlg::Services services) : m_Services(services) {}

    // The QApplication exists already. Always false: there is no loop of our own after the dialog.
    bool InitInstance();

private:
    CUpdateDlg::Services m_Services;
};

}  // namespace tevoro
