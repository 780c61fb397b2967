/*
 * Stands in for the dialog's feedback in tests: the overrides turn their arguments into one word
 * and hand it to a single private append, so the list keeps the order of the calls. One mutex
 * covers appending, copying and clearing, so a worker may report while the test thread reads.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "texts/Texts.h"
#include "update/Feedback.h"

namespace tevoro::test {

// Records each feedback call as a short word: "enable", "disable", "progress:N", "success:0/1",
// "box:<utf8>", "title".
class FeedbackRecorder final : public Feedback {
public:
    void EnableUpdateButton(bool enable) override { Add(enable ? "enable" : "disable"); }
    void SetUpdateProgress(uint32_t percent) override {
        Add("progress:" + std::to_string(percent));
    }
    void ShowSuccessText(bool show) override { Add(show ? "success:1" : "success:0"); }
    void ShowUpdateMessage(std::u16string_view text) override { Add("box:" + ToUtf8(text)); }
    void RestoreWindowTitle() override { Add("title"); }

    // Returns a copy made under the lock, so later calls do not change it.
    std::vector<std::string> Calls() const {
        const std::lock_guard lock(m_Lock);
        return m_Calls;
    }
    void Clear() {
        const std::lock_guard lock(m_Lock);
        m_Calls.clear();
    }

private:
    void Add(std::string call) {
        const std::lock_guard lock(m_Lock);
        m_Calls.push_back(std::move(call));
    }
    mutable std::mutex m_Lock;
    std::vector<std::string> m_Calls;
};

}  // namespace tevoro::test
