#include "runs/ComeBackWatch.h"

#include <algorithm>
#include <optional>

namespace tevoro {

ComeBackWatch::ComeBackWatch(std::vector<HidInterfaceInfo> listed) : m_Listed(std::move(listed)) {}

size_t ComeBackWatch::Add(const std::string& path, const std::string& serial) {
    Watched w;
    w.path = path;
    w.serial = serial;
    w.serialTellsApart = !serial.empty() && std::count_if(m_Listed.begin(), m_Listed.end(),
                                                          [&](const HidInterfaceInfo& info) {
                                                              return info.serialNumber == serial;
                                                          }) <= 1;
    m_Watched.push_back(std::move(w));
    return m_Watched.size() - 1;
}

void ComeBackWatch::Restarted(size_t controller, CHid* connection) {
    Watched& w = m_Watched[controller];
    if (w.state == State::NotRestarted) {
        w.state = State::Away;
        w.connection = connection;
    }
}

size_t ComeBackWatch::Away() const {
    return static_cast<size_t>(
        std::count_if(m_Watched.begin(), m_Watched.end(),
                      [](const Watched& w) { return w.state == State::Away; }));
}

bool ComeBackWatch::MayBe(const Watched& w, const HidInterfaceInfo& info) const {
    if (w.serialTellsApart) {
        return info.serialNumber == w.serial;  // at any path, in any mode
    }
    if (info.path == w.path) {
        return w.serial.empty() || info.serialNumber == w.serial;
    }
    // A serial shared with another listed interface: at a new path only, never at a path where
    // one of them was listed (a twin not restarted yet, or one that stayed).
    return !w.serial.empty() && info.serialNumber == w.serial &&
           std::none_of(m_Listed.begin(), m_Listed.end(),
                        [&](const HidInterfaceInfo& l) { return l.path == info.path; });
}

void ComeBackWatch::Look(HidBackend& backend) {
    if (Away() == 0) {
        return;
    }
    const std::vector<HidInterfaceInfo> now = backend.Enumerate();
    // An interface is one controller's: the first that may be it, in the order they were added,
    // after those already back.
    std::vector<bool> taken(now.size(), false);
    for (const Watched& w : m_Watched) {
        if (w.state == State::Back) {
            for (size_t i = 0; i < now.size(); ++i) {
                if (now[i].path == w.backPath) {
                    taken[i] = true;
                }
            }
        }
    }
    for (Watched& w : m_Watched) {
        if (w.state != State::Away) {
            continue;
        }
        if (!w.connectionAsked) {
            // Once, at its first look: whether its update's connection finds the device gone. Once
            // and not at every look, so what a trace records of it is the same however the looks
            // fall.
            w.connectionAsked = true;
            w.left = w.left || (w.connection != nullptr && w.connection->DeviceGone());
        }
        std::optional<size_t> found;
        for (size_t i = 0; i < now.size() && !found; ++i) {
            if (!taken[i] && MayBe(w, now[i])) {
                found = i;
            }
        }
        if (!found) {
            w.left = true;
            continue;
        }
        if (now[*found].path == w.path && !w.left) {
            continue;  // not away yet
        }
        w.state = State::Back;
        w.backPath = now[*found].path;
        taken[*found] = true;
    }
}

}  // namespace tevoro
