#pragma once
// Identifiers of the Windows dialog's resources (res/win32/tevoro-update.rc). Plain #defines: the
// resource compiler reads this file too.

#define IDD_UPDATE_DIALOG 102
#define IDI_APPLICATION_ICON 128
#define IDC_PROGRESS 1003
#define IDC_UPDATE_BUTTON 1009
#define IDC_INSTRUCTION_TEXT 1016
// The success text has no id of its own: -1, the only control with it.
#define IDC_SUCCESS_TEXT (-1)
// Not in the template: the line that says another program holds the controller, made by the
// dialog at start (7, 113, 259, 12 in dialog units, where the success text would be).
#define IDC_NOTICE 1017

// Commands of the simulator's keys (accelerators, not in the template).
#define IDM_SIM_UNPLUG 40001
#define IDM_SIM_PLUG 40002
