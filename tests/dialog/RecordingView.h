#pragma once
// A view for the dialog core's tests: it keeps what a window would show, records every call in
// order as a short word, and makes the test thread the UI thread: PumpUntil() runs the core's
// queued calls whenever the view is woken. The modal boxes run test hooks, inside which the test
// may pump again (a box's own wait).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Utf8.h"
#include "dialog/DialogView.h"
#include "dialog/UpdateDialogCore.h"

namespace tevoro::test {

class RecordingView final : public DialogView {
public:
    // What the window shows (UI thread only).
    bool buttonEnabled = true;  // as the template has it
    bool successShown = false;
    int progress = -1;
    int rangeMin = -1;
    int rangeMax = -1;
    std::u16string title;
    std::u16string instruction;
    std::u16string successText;
    std::u16string notice;  // empty: hidden
    std::vector<int> positions;
    std::optional<DialogResult> closed;

    // Every call, in order: "title", "instruction", "successText", "enable", "disable",
    // "range:0-100", "progress:N", "success:0/1", "notice:<text>", "box:<text>", "question",
    // "dismiss", "dismissBox", "pick", "dismissPick", "close", "focus".
    std::vector<std::string> calls;
    struct Box {
        std::u16string caption;
        std::u16string text;
    };
    std::vector<Box> boxes;
    std::vector<Box> questions;

    // Hooks for the modal parts; unset: the box is closed at once, the question answered No, the
    // file dialog cancelled.
    std::function<void(const Box&)> onBox;
    std::function<StopAnswer()> onQuestion;
    std::optional<std::filesystem::path> pickAnswer;
    // Runs while the file dialog is open (a signal arriving then, say); pickAnswer is returned
    // after it, dismissed or not, as a file chosen at that moment would be.
    std::function<void()> onPick;
    bool pickDismissed = false;
    FilePickRequest lastRequest;
    bool questionOpen = false;
    bool questionDismissed = false;
    bool boxDismissed = false;

    UpdateDialogCore* core = nullptr;

    std::vector<std::string> CallsSince(size_t first) const {
        return {calls.begin() + static_cast<std::ptrdiff_t>(std::min(first, calls.size())),
                calls.end()};
    }

    void SetWindowTitle(std::u16string_view text) override {
        title = text;
        calls.emplace_back("title");
    }
    void SetInstructionText(std::u16string_view text) override {
        instruction = text;
        calls.emplace_back("instruction");
    }
    void SetSuccessText(std::u16string_view text) override {
        successText = text;
        calls.emplace_back("successText");
    }
    void EnableUpdateButton(bool enable) override {
        buttonEnabled = enable;
        calls.emplace_back(enable ? "enable" : "disable");
    }
    void SetProgressRange(int minimum, int maximum) override {
        rangeMin = minimum;
        rangeMax = maximum;
        calls.push_back("range:" + std::to_string(minimum) + "-" + std::to_string(maximum));
    }
    void SetProgress(int position) override {
        progress = position;
        positions.push_back(position);
        calls.push_back("progress:" + std::to_string(position));
    }
    void ShowSuccessText(bool show) override {
        successShown = show;
        calls.emplace_back(show ? "success:1" : "success:0");
    }
    void ShowNotice(std::u16string_view text) override {
        notice = text;
        calls.push_back("notice:" + ToUtf8(text));
    }
    void ShowMessageBox(std::u16string_view caption, std::u16string_view text) override {
        calls.push_back("box:" + ToUtf8(text));
        boxes.push_back({std::u16string(caption), std::u16string(text)});
        if (onBox) {
            onBox(boxes.back());
        }
    }
    StopAnswer AskStopQuestion(std::u16string_view caption, std::u16string_view text) override {
        calls.emplace_back("question");
        questions.push_back({std::u16string(caption), std::u16string(text)});
        questionOpen = true;
        questionDismissed = false;
        StopAnswer answer = onQuestion ? onQuestion() : StopAnswer::No;
        questionOpen = false;
        return questionDismissed ? StopAnswer::Dismissed : answer;
    }
    void DismissMessageBox() override {
        calls.emplace_back("dismissBox");
        boxDismissed = true;
    }
    void DismissStopQuestion() override {
        calls.emplace_back("dismiss");
        questionDismissed = true;
    }
    std::optional<std::filesystem::path> PickFile(const FilePickRequest& request) override {
        calls.emplace_back("pick");
        lastRequest = request;
        pickDismissed = false;
        if (onPick) {
            onPick();
        }
        return pickAnswer;
    }
    void DismissFilePicker() override {
        calls.emplace_back("dismissPick");
        pickDismissed = true;
    }
    void CloseDialog(DialogResult result) override {
        calls.emplace_back("close");
        closed = result;
    }
    void FocusUpdateButton() override { calls.emplace_back("focus"); }

    void WakeUiThread() override {
        {
            const std::lock_guard lock(m_WakeLock);
            ++m_Wakes;
        }
        m_Woken.notify_all();
    }
    bool IsUiThread() const override { return std::this_thread::get_id() == m_UiThread; }

    // Runs the core's queued calls, waiting for wake-ups in between, until done() holds. The time
    // limit only keeps a broken test from hanging; nothing waits for it to pass.
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            uint64_t seen = 0;
            {
                const std::lock_guard lock(m_WakeLock);
                seen = m_Wakes;
            }
            core->RunQueuedCalls();
            if (done()) {
                return true;
            }
            // done() may turn true on another thread without a call being queued (a worker that
            // goes on once its call has run): it is looked at again every few milliseconds.
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                core->RunQueuedCalls();
                return done();
            }
            std::unique_lock lock(m_WakeLock);
            m_Woken.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)),
                               [&] { return m_Wakes != seen; });
        }
    }
    // Runs whatever is queued now.
    void Pump() { core->RunQueuedCalls(); }

private:
    std::thread::id m_UiThread = std::this_thread::get_id();
    std::mutex m_WakeLock;
    std::condition_variable m_Woken;
    uint64_t m_Wakes = 0;
};

}  // namespace tevoro::test
