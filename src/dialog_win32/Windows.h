#pragma once
// <windows.h> for the dialog's files. Its macros WAIT_OBJECT_0, WAIT_TIMEOUT, ... carry the names
// of constants of ours: the header that declares them is read first, so the macros come only after
// the declarations and merely stand for the same values.
#include "wire/ReportChannel.h"

#include <windows.h>
