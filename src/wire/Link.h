#pragma once
#include "base/Clock.h"
#include "wire/ReportChannel.h"

namespace tevoro {

// What every command needs: the report channel to the controller and the clock for its delays.
struct Link {
    ReportChannel& hid;
    Clock& clock;
};

}  // namespace tevoro
