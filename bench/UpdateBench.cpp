// Host cost of the transfer and whole updates against the simulated controller.
//
// BM_TransferChunk: the transfer stage alone, controller answering at once, the real log file,
// with the flasher's progress (CliProgress) and the dialog's (UpdateDialogCore handing each
// position to a UI thread); the figure is per chunk. BM_Update: a whole update of a 256 KiB image
// on the real clock; the figures are the measured time over the protocol's floor, the same over the
// floor plus how late the simulator delivered its answers (what the host adds), and the CPU time
// spent during the transfer. BM_Turnaround: the host's time from an answer read to its next report
// written, per answer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "TimingBackend.h"
#include "flasher/Output.h"
#include "flasher/Progress.h"
#include "image/FirmwareImage.h"
#include "update/Transfer.h"
#include "update/UpdateLog.h"
#include "update/Updater.h"

namespace tevoro::bench {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr uint32_t kImageBytes = 256 * 1024;

// The flasher's feedback as it runs on a terminal: CliProgress redrawing its bar when the figure
// changes (to /dev/null here, so the terminal's speed is not what is measured).
struct FlasherFeedback {
    FlasherFeedback() : out(false), progress(out, true) {
        std::fflush(stdout);
        savedStdout = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~FlasherFeedback() {
        std::fflush(stdout);
        ::dup2(savedStdout, STDOUT_FILENO);
        ::close(savedStdout);
    }
    UpdateFeedback& feedback() { return progress; }

    cli::Output out;
    cli::CliProgress progress;
    int savedStdout = -1;
};

struct DialogFeedback {
    UpdateFeedback& feedback() { return core; }
    DialogCoreFeedback core;
};

// Kept: every report recorded into a kept trace, as every update records (TraceKeeper).
template <class FeedbackKind, bool Kept = false>
void BM_TransferChunk(benchmark::State& state) {
    ScratchDir dir;
    WriteImage(dir / "image.dat", kImageBytes);
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.answerLatency = 0us;
    SimRig rig(scenario, Kept ? dir / "state" : std::filesystem::path());
    const Link link{*rig.hid, SystemClock::Instance()};
    FirmwareFile image;
    image.Open(dir / "image.dat");
    UpdateLog log;
    log.Create(dir / "1.txt");
    FeedbackKind kind;
    TransferState transfer;
    const uint32_t chunks = (kImageBytes + CHUNK_SIZE - 1) / CHUNK_SIZE;
    // CPU time of every thread (the UI thread's too); on a busy machine the wall time also holds
    // the time other processes had the cores.
    const auto cpu0 = ProcessCpuTime();
    const auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto result =
            RunTransferStage(link, log, kind.feedback(), image, 0, kImageBytes, transfer);
        if (result != TransferResult::Done) {
            state.SkipWithError("the transfer failed");
            return;
        }
    }
    const double sent = static_cast<double>(state.iterations()) * chunks;
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.counters["chunk_cpu_us"] =
        std::chrono::duration<double, std::micro>(ProcessCpuTime() - cpu0).count() / sent;
    state.counters["chunk_wall_us"] =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall0)
            .count() /
        sent;
}
BENCHMARK_TEMPLATE(BM_TransferChunk, FlasherFeedback)
    ->Name("BM_TransferChunk/cli")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_TransferChunk, DialogFeedback)
    ->Name("BM_TransferChunk/dialog")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_TransferChunk, FlasherFeedback, true)
    ->Name("BM_TransferChunk/cli+kept")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Notes the CPU and wall time at the start and the end of the write stage; hands every call on to
// the feedback measured.
class TransferWindow final : public UpdateFeedback {
public:
    explicit TransferWindow(UpdateFeedback& next) : m_Next(next) {}
    void OnStage(UpdateStage stage) override {
        if (stage == UpdateStage::Write) {
            m_Wall0 = std::chrono::steady_clock::now();
            m_Cpu0 = ProcessCpuTime();
        } else if (stage == UpdateStage::BodyCheck) {
            m_Wall = std::chrono::steady_clock::now() - m_Wall0;
            m_Cpu = ProcessCpuTime() - m_Cpu0;
        }
        m_Next.OnStage(stage);
    }
    void SetUpdateProgress(const TransferProgress& progress) override {
        m_Next.SetUpdateProgress(progress);
    }
    void EnableUpdateButton(bool enable) override { m_Next.EnableUpdateButton(enable); }
    void ShowSuccessText(bool show) override { m_Next.ShowSuccessText(show); }
    void ShowUpdateMessage(std::u16string_view text) override { m_Next.ShowUpdateMessage(text); }
    double CpuShare() const { return Seconds(m_Cpu).count() / Seconds(m_Wall).count(); }

private:
    UpdateFeedback& m_Next;
    std::chrono::steady_clock::time_point m_Wall0;
    std::chrono::steady_clock::duration m_Wall{};
    std::chrono::nanoseconds m_Cpu0{};
    std::chrono::nanoseconds m_Cpu{};
};

template <class FeedbackKind, bool Kept = false>
void BM_Update(benchmark::State& state) {
    ScratchDir dir;
    WriteImage(dir / "image.dat", kImageBytes);
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.answerLatency = std::chrono::microseconds(state.range(0));
    scenario.eraseTimePerUnit = 20ms;
    const Floor floor = ProtocolFloor(kImageBytes, scenario);
    FeedbackKind feedback;
    EnglishUi language;
    double ratioSum = 0;
    double hostRatioSum = 0;
    double latenessSum = 0;
    double hostSleepLateSum = 0;
    double simWriteSum = 0;
    double readLateSum = 0;
    double turnaroundSum = 0;
    double cpuSum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The timing backend only adds up the simulator's time inside Write (its turnaround
        // samples are BM_Turnaround's figure).
        TurnaroundRecorder recorder(scenario.answerLatency);
        sim::SimController controller(scenario, SystemClock::Instance());
        TimingBackend backend(controller.Backend(), recorder);
        const std::unique_ptr<TracingHidBackend> kept =
            Kept ? KeptTraceBackend(backend, dir / "state") : nullptr;
        CHid hid(kept ? static_cast<HidBackend&>(*kept) : backend);
        if (hid.OpenController() != 1 || hid.OpenReportHandles() != 1) {
            state.SkipWithError("the simulated controller cannot be opened");
            return;
        }
        TransferWindow window(feedback);
        OvershootClock overshoot(SystemClock::Instance());
        TimingClock clock(overshoot, recorder);
        CUpdater updater({hid, clock, window, language});
        updater.SetLogPath(dir / "1.txt");
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        updater.StartUpdate(dir / "image.dat");
        updater.WaitForWorker();
        const auto took = std::chrono::steady_clock::now() - begin;
        state.PauseTiming();
        if (updater.LastOutcome() != UpdateOutcome::Success) {
            state.SkipWithError(OutcomeName(updater.LastOutcome()));
            return;
        }
        ratioSum += Seconds(took).count() / Seconds(floor.time).count();
        const auto late = controller.AnswerLatenessTotal();
        latenessSum += Seconds(late).count();
        hostRatioSum += Seconds(took).count() / Seconds(floor.time + late).count();
        simWriteSum += Seconds(recorder.InWrite()).count();
        hostSleepLateSum += Seconds(overshoot.Late()).count();
        readLateSum += Seconds(recorder.ReadLate()).count();
        for (const auto& d : recorder.Sorted()) {
            turnaroundSum += Seconds(d).count();
        }
        cpuSum += window.CpuShare();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["floor_s"] = Seconds(floor.time).count();
    state.counters["ratio"] = ratioSum / runs;
    state.counters["lateness_s"] = latenessSum / runs;
    state.counters["host_ratio"] = hostRatioSum / runs;
    state.counters["host_sleep_late_s"] = hostSleepLateSum / runs;
    state.counters["sim_write_s"] = simWriteSum / runs;
    state.counters["host_read_late_s"] = readLateSum / runs;
    state.counters["host_turnaround_s"] = turnaroundSum / runs;
    state.counters["transfer_cpu_pct"] = 100.0 * cpuSum / runs;
}
BENCHMARK_TEMPLATE(BM_Update, TextBarFeedback)
    ->Name("BM_Update/cli")
    ->ArgName("latency_us")
    ->Arg(1000)
    ->Arg(125)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Update, TextBarFeedback, true)
    ->Name("BM_Update/cli+kept")
    ->ArgName("latency_us")
    ->Arg(1000)
    ->Arg(125)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Update, DialogCoreFeedback)
    ->Name("BM_Update/dialog")
    ->ArgName("latency_us")
    ->Arg(1000)
    ->Arg(125)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The host's turnaround per answer over a whole 256 KiB update on the real clock: from the read
// that returned an answer to the next report written, protocol delays slept in between left out.
void BM_Turnaround(benchmark::State& state) {
    ScratchDir dir;
    WriteImage(dir / "image.dat", kImageBytes);
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.answerLatency = std::chrono::microseconds(state.range(0));
    TextBarFeedback feedback;
    EnglishUi language;
    std::vector<TurnaroundRecorder::Steady::duration> samples;
    TurnaroundRecorder::Steady::duration inWrite{};
    for (auto _ : state) {
        TurnaroundRecorder recorder;
        sim::SimController controller(scenario, SystemClock::Instance());
        TimingBackend backend(controller.Backend(), recorder);
        TimingClock clock(SystemClock::Instance(), recorder);
        CHid hid(backend);
        if (hid.OpenController() != 1 || hid.OpenReportHandles() != 1) {
            state.SkipWithError("the simulated controller cannot be opened");
            return;
        }
        CUpdater updater({hid, clock, feedback, language});
        updater.SetLogPath(dir / "1.txt");
        updater.StartUpdate(dir / "image.dat");
        updater.WaitForWorker();
        if (updater.LastOutcome() != UpdateOutcome::Success) {
            state.SkipWithError(OutcomeName(updater.LastOutcome()));
            return;
        }
        inWrite += recorder.InWrite();
        const auto run = recorder.Sorted();
        samples.insert(samples.end(), run.begin(), run.end());
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        const auto i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1));
        return std::chrono::duration<double, std::micro>(samples[i]).count();
    };
    state.counters["answers"] = static_cast<double>(samples.size());
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = at(1.0);
    const double runs = static_cast<double>(state.iterations());
    TurnaroundRecorder::Steady::duration total{};
    for (const auto& d : samples) {
        total += d;
    }
    // Per update: the host's turnarounds summed, and the simulator's time inside Write.
    state.counters["turnaround_total_ms"] =
        std::chrono::duration<double, std::milli>(total).count() / runs;
    state.counters["sim_write_total_ms"] =
        std::chrono::duration<double, std::milli>(inWrite).count() / runs;
}
BENCHMARK(BM_Turnaround)
    ->ArgName("latency_us")
    ->Arg(1000)
    ->Arg(125)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// How late a sleep of the answer latency ends on this machine, with the timer slack the simulator
// sets: what a simulated answer costs beyond its latency before any code of ours runs.
void BM_SleepOvershoot(benchmark::State& state) {
    sim::SimController settingSlack(sim::DefaultScenario(), SystemClock::Instance());
    const auto latency = std::chrono::microseconds(state.range(0));
    double late = 0;
    std::thread sleeper([&] {
        for (auto _ : state) {
            const auto begin = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(latency);
            late += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                              begin - latency)
                        .count();
        }
    });
    sleeper.join();
    state.counters["overshoot_us"] = late / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SleepOvershoot)->ArgName("latency_us")->Arg(1000)->Arg(125)->Iterations(2000);
// The same for the host's own 20 ms delay before each flash-check answer: a thread that slept that
// long can wake later than one that slept for an answer's latency.
BENCHMARK(BM_SleepOvershoot)->ArgName("latency_us")->Arg(20000)->Iterations(100);

}  // namespace
}  // namespace tevoro::bench

BENCHMARK_MAIN();
