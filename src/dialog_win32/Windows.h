#pragma once
// <windows.h> for the dialog's files. Its macros WAIT_OBJECT_0, WAIT_TIMEOUT, ... and (through
// dbt.h) DBT_DEVICEARRIVAL, ... carry the names of constants of ours: our headers that declare
// them are read first, so the macros come only after the declarations and merely stand for the
// same values.
#include "device/DeviceEvents.h"
#include "wire/ReportChannel.h"

#include <windows.h>
