#include "dialog_qt/UpdateApp.h"

namespace tevoro {

bool CUpdateApp::InitInstance() {
    CUpdateDlg dialog(m_Services);
    dialog.exec();
    return false;
}

}  // namespace tevoro
