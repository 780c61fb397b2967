#pragma once
// The five things through which the user learns what the updater is doing. The dialog implements
// them on its widgets (carrying calls from the worker to the UI thread), the command-line flasher
// on the terminal, tests with a recorder.

#include <cstdint>
#include <string_view>

namespace tevoro {

class Feedback {
public:
    virtual ~Feedback() = default;
    virtual void EnableUpdateButton(bool enable) = 0;
    // Percent of the transfer; values above 100 show as a full bar. Takes effect before it returns.
    // The transfer calls it while it holds the connection's command lock, between a chunk's report
    // and its answer: what it waits for must not wait for that lock.
    virtual void SetUpdateProgress(uint32_t percent) = 0;
    virtual void ShowSuccessText(bool show) = 0;
    // Modal: returns only when the user has closed the box.
    virtual void ShowUpdateMessage(std::u16string_view text) = 0;
    virtual void RestoreWindowTitle() = 0;
};

}  // namespace tevoro
