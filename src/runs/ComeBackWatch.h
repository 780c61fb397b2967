#pragma once
// Which restarted controllers have come back. A controller restarted by its update leaves the
// listing and comes back, in any order and at any path: it is known by its serial number, or,
// where another listed interface shares that serial (or it has none), by its path. Back means it
// has been away and is listed again. That it has been away is seen as a look that did not find
// it, as finding it at another path, or as the connection its update ran on finding the device
// under it gone, which is asked once, at the controller's first look: a controller back at its old
// path within a moment of its restart, before that look, is not missed.

#include <cstddef>
#include <string>
#include <vector>

#include "device/CHid.h"
#include "device/HidBackend.h"

namespace tevoro {

class ComeBackWatch {
public:
    enum class State {
        NotRestarted,  // not watched: its update did not end with the restart
        Away,          // restarted, not seen back yet
        Back,          // seen back (BackPath says where)
    };

    // listed: what the enumeration listed with the controller's IDs when the controllers were
    // chosen (serial numbers are matched only where they tell one controller apart).
    explicit ComeBackWatch(std::vector<HidInterfaceInfo> listed);

    // Adds a controller as it was chosen; its number is the order added.
    size_t Add(const std::string& path, const std::string& serial);
    // Its update ended with the restart: it is watched from now on. connection is the one its
    // update ran on (may be null).
    void Restarted(size_t controller, CHid* connection);

    // One look at the listing for the controllers away.
    void Look(HidBackend& backend);

    State StateOf(size_t controller) const { return m_Watched[controller].state; }
    const std::string& BackPath(size_t controller) const { return m_Watched[controller].backPath; }
    size_t Away() const;

private:
    struct Watched {
        std::string path;
        std::string serial;
        bool serialTellsApart = false;  // no other listed interface has this serial
        CHid* connection = nullptr;
        State state = State::NotRestarted;
        bool left = false;             // seen to have been away since its restart
        bool connectionAsked = false;  // whether its connection was asked if the device is gone
        std::string backPath;
    };

    // Whether interface info may be controller w back after its restart.
    bool MayBe(const Watched& w, const HidInterfaceInfo& info) const;

    std::vector<HidInterfaceInfo> m_Listed;
    std::vector<Watched> m_Watched;
};

}  // namespace tevoro
