#include "dialog_qt/UpdateApp.h"

#include "dialog_qt/SignalWatch.h"

namespace tevoro {

bool CUpdateApp::InitInstance() {
    CUpdateDlg dialog(m_Services);
    // A termination signal stops a running update cleanly and ends the dialog, without asking.
    SignalWatch signalWatch([&dialog](int) { dialog.Core().StopAndQuit(); });
    dialog.exec();
    return false;
}

}  // namespace tevoro
