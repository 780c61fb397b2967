/*
 * Gives each answer its due time as it is pushed and lets it out, oldest first, to a poll whose
 * wait reaches that time.
 */
#include "sim/AnswerQueue.h"

#include <algorithm>

namespace tevoro::sim {

void AnswerQueue::Push(Answer a, Clock::TimePoint now, Clock::Duration work) {
    a.ready = std::max(now + m_Latency + work, m_LastReady);
    m_LastReady = a.ready;
    m_Answers.push_back(a);
}

std::optional<Answer> AnswerQueue::Poll(Clock::TimePoint now, Clock::Duration wait) {
    if (m_Answers.empty()) {
        return std::nullopt;
    }
    Answer& first = m_Answers.front();
    // A hold uses up a poll even once the answer is due.
    if (first.holdReads > 0) {
        --first.holdReads;
        return std::nullopt;
    }
    if (first.ready > now + wait) {
        return std::nullopt;
    }
    Answer a = first;
    m_Answers.pop_front();
    return a;
}

}  // namespace tevoro::sim
