// tevoro_dialog_start_bench: starts exactly as tevoro-update does (QApplication, the hidapi
// backend, udev hotplug, the dialog with its start-up controller check) and reports on standard
// output
//   shown_ms   from TEVORO_BENCH_T0 (CLOCK_MONOTONIC nanoseconds, set by whoever started the
//              process) to the dialog's first show; from main() when the variable is absent
//   idle_rss_kib  peak resident size after the dialog has sat idle for --idle-ms (default 2000)
// then closes the dialog. With no controller attached this is the dialog idle with no controller.

#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dialog_qt/FilePicker.h"
#include "texts/LocaleUiLanguage.h"
#include "dialog_qt/UdevMonitor.h"
#include "dialog_qt/UpdateDlg.h"
#include "device/hidapi/HidapiBackend.h"
#include "base/Clock.h"

namespace {

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

class ShowWatch final : public QObject {
public:
    explicit ShowWatch(int64_t t0) : m_T0(t0) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && !m_Seen) {
            m_Seen = true;
            rusage u{};
            getrusage(RUSAGE_SELF, &u);
            const double cpuMs = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
                                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
            std::printf("shown_ms %.3f\nshown_cpu_ms %.3f\n",
                        static_cast<double>(MonotonicNs() - m_T0) / 1e6, cpuMs);
            std::fflush(stdout);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    int64_t m_T0;
    bool m_Seen = false;
};

}  // namespace

int main(int argc, char** argv) {
    const int64_t mainAt = MonotonicNs();
    const char* t0 = std::getenv("TEVORO_BENCH_T0");
    int idleMs = 2000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--idle-ms") == 0) {
            idleMs = std::atoi(argv[i + 1]);
        }
    }
    QApplication application(argc, argv);
    const std::unique_ptr<tevoro::HidBackend> backend = tevoro::MakeHidapiBackend();
    tevoro::UdevMonitor events;
    tevoro::LocaleUiLanguage language;
    tevoro::QtFilePicker picker;
    tevoro::CUpdateDlg dialog(
        {*backend, &events, tevoro::SystemClock::Instance(), language, picker});
    ShowWatch watch(t0 != nullptr ? std::strtoll(t0, nullptr, 10) : mainAt);
    dialog.installEventFilter(&watch);
    QTimer::singleShot(idleMs, &dialog, [&dialog] {
        // VmHWM, not ru_maxrss: the latter keeps the peak of the process image before exec.
        long hwm = -1;
        if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, status) != nullptr) {
                if (std::sscanf(line, "VmHWM: %ld", &hwm) == 1) {
                    break;
                }
            }
            std::fclose(status);
        }
        std::printf("idle_rss_kib %ld\n", hwm);
        std::fflush(stdout);
        dialog.done(0);
    });
    dialog.exec();
    return 0;
}
