// tevoro-gadget: serves the simulated controllers of a scenario as USB HID gadgets on the dummy
// host controller of the running kernel, runs one program meanwhile and ends with its exit
// status. It runs as root in the guest of scripts/kernel-controller.sh (docs/testing.md).
//
//   tevoro-gadget [--scenario FILE] [--controllers N] [--absent] [--flash-out FILE]
//                 [--log FILE] [--record FILE] -- PROGRAM [ARGS...]
//
// Controller N is the gadget on dummy_udc.N. The program gets TEVORO_VCONTROLLER_CONTROL, the
// same control folder as under the mocked node: a file named "unplug" or "plug" there pulls or
// puts back every controller's cable, "unplug-N" or "plug-N" controller N's.

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/GadgetController.h"
#include "kernel/UsbGadget.h"
#include "sim/Scenario.h"
#include "vcontroller/ControlFolder.h"

namespace {

namespace fs = std::filesystem;

// Returned directly when setup fails, and placed in the wait status when an output file cannot be
// written after the program has ended.
constexpr int kSetupFailed = 125;
// Enumeration through the dummy controller takes about half a second, several under a loaded
// emulator.
constexpr std::chrono::seconds kEnumeration{30};

// Empty strings mean the option was not given: no flash or record file is written, and the log
// goes to stderr.
struct Options {
    std::optional<std::string> scenario;
    size_t controllers = 0;  // 0: the scenario's own
    bool absent = false;
    std::string flashOut;
    std::string log;
    std::string record;
    std::vector<std::string> program;
};

void Usage(std::FILE* to) {
    std::fputs(
        "usage: tevoro-gadget [--scenario FILE] [--controllers N] [--absent] [--flash-out FILE]\n"
        "                     [--log FILE] [--record FILE] -- PROGRAM [ARGS...]\n"
        "Serves the simulated controllers as USB HID gadgets (controller N on dummy_udc.N, its\n"
        "device side /dev/hidgM), runs PROGRAM and exits with its status (125: the gadgets could\n"
        "not be set up). Needs root, configfs, libcomposite, usb_f_hid and dummy_hcd.\n"
        "  --scenario FILE    the simulated controllers' scenario (default: a healthy one)\n"
        "  --controllers N    N copies of a scenario without \"controllers\"\n"
        "  --absent           start unplugged; PROGRAM plugs them in through the control folder\n"
        "  --flash-out FILE   each controller's flash when PROGRAM has ended (FILE, FILE.1, ...)\n"
        "  --log FILE         what the gadgets did, with times (default: stderr)\n"
        "  --record FILE      every output report and answer with its time from PROGRAM's\n"
        "                     start, PROGRAM's end and its CPU time, written when it has ended\n"
        "PROGRAM finds a folder in TEVORO_VCONTROLLER_CONTROL: a file named 'unplug' or 'plug'\n"
        "there pulls or puts back every controller's cable, 'unplug-N' or 'plug-N' controller "
        "N's.\n",
        to);
}

// Reads from left to right, and a repeated option replaces its earlier value. On false the reason
// is already on stderr, and main adds the usage text. --help ends the process here with status 0,
// without needing a program.
bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument whatever it looks like and moves i past it, so "--log --record"
        // logs to a file named "--record".
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tevoro-gadget: %s needs a value\n", a.c_str());
                return false;
            }
            into = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--") {
            // Everything after "--" belongs to the program, even words that look like options.
            // With "--absent -- prog -v", i is 2 and program becomes prog and -v.
            o.program.assign(argv + i + 1, argv + argc);
            break;
        } else if (a == "--scenario") {
            if (!value(v)) {
                return false;
            }
            o.scenario = v;
        } else if (a == "--controllers") {
            if (!value(v)) {
                return false;
            }
            char* end = nullptr;
            const unsigned long n = std::strtoul(v.c_str(), &end, 10);
            // An empty value leaves end at the start, "4x" stops at the x, and "-1" wraps to a
            // huge number above 32. 0 is refused because it stands for the scenario's own count in
            // Options.
            if (end == v.c_str() || *end != '\0' || n < 1 || n > 32) {
                std::fprintf(stderr, "tevoro-gadget: --controllers: 1 to 32, not %s\n", v.c_str());
                return false;
            }
            o.controllers = n;
        } else if (a == "--absent") {
            o.absent = true;
        } else if (a == "--flash-out") {
            if (!value(o.flashOut)) {
                return false;
            }
        } else if (a == "--log") {
            if (!value(o.log)) {
                return false;
            }
        } else if (a == "--record") {
            if (!value(o.record)) {
                return false;
            }
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "tevoro-gadget: unknown option %s\n", a.c_str());
            return false;
        }
    }
    if (o.program.empty()) {
        std::fprintf(stderr, "tevoro-gadget: no program to run (after --)\n");
        return false;
    }
    return true;
}

// The running program's process ID, or 0 when there is none. It is atomic because the signal
// handler reads it while main writes it.
std::atomic<pid_t> g_Child{0};

void ForwardSignal(int signal) {
    const pid_t child = g_Child.load();
    // The test matters because kill with 0 would signal this whole process group, this process
    // included.
    if (child > 0) {
        kill(child, signal);
    }
}

}  // namespace

// Checks everything that can be checked without touching configfs first, then starts the gadgets,
// runs the program, and writes the record and flash files while the controllers still exist. The
// result is the program's exit status, 128 plus the signal that killed it, or kSetupFailed.
int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        Usage(stderr);
        return kSetupFailed;
    }
    std::FILE* logFile = stderr;
    if (!options.log.empty()) {
        // Appends, so the lines of earlier runs stay, and closes on exec, so the program does not
        // inherit the log.
        logFile = std::fopen(options.log.c_str(), "ae");
        if (logFile == nullptr) {
            std::fprintf(stderr, "tevoro-gadget: cannot write %s: %s\n", options.log.c_str(),
                         std::strerror(errno));
            return kSetupFailed;
        }
    }
    tevoro::kernel::GadgetLog log(logFile);
    // A controller's firmware does not wait for its code: every page of ours is read in now, so
    // no answer waits for one to come over the guest's network file system (the host's files),
    // which a busy host serves late.
    if (mlockall(MCL_CURRENT) != 0) {
        log.Line(std::string("cannot lock the program in memory: ") + std::strerror(errno));
    }
    tevoro::kernel::ReportRecord record;
    // Null without --record, so the controllers are given no record. The record object itself
    // exists either way, and Begin and End are called on it regardless.
    tevoro::kernel::ReportRecord* const recording = options.record.empty() ? nullptr : &record;

    std::vector<tevoro::sim::Scenario> each;
    try {
        // Yields one scenario per controller, and its size sets the number of gadgets from here
        // on. An exception from loading or splitting becomes a message and a setup failure.
        each = tevoro::kernel::SplitScenario(options.scenario
                                                 ? tevoro::sim::LoadScenario(*options.scenario)
                                                 : tevoro::sim::DefaultScenario(),
                                             options.controllers);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tevoro-gadget: %s\n", e.what());
        return kSetupFailed;
    }
    // A scenario that lists two controllers cannot be run with --controllers 3: the sizes differ,
    // and the run is refused rather than the option ignored.
    if (options.controllers != 0 && each.size() != options.controllers) {
        std::fprintf(stderr,
                     "tevoro-gadget: the scenario has %zu controllers of its own; --controllers "
                     "%zu does not apply\n",
                     each.size(), options.controllers);
        return kSetupFailed;
    }
    const std::vector<std::string> udcs = tevoro::kernel::DummyUdcs();
    // Spare UDCs are fine, because only the first ones are used. Four controllers with two UDCs
    // stop here, and the message suggests num=4.
    if (udcs.size() < each.size()) {
        std::fprintf(stderr,
                     "tevoro-gadget: %zu controllers need as many UDCs of dummy_hcd; there are "
                     "%zu (load it with num=%zu)\n",
                     each.size(), udcs.size(), each.size());
        return kSetupFailed;
    }

    // mkdtemp replaces the six X's in place, so this has to be a writable array and not a pointer
    // to a literal.
    char controlTemplate[] = "/tmp/tevoro-gadget-XXXXXX";
    if (mkdtemp(controlTemplate) == nullptr) {
        std::fprintf(stderr, "tevoro-gadget: cannot make a control folder: %s\n",
                     std::strerror(errno));
        return kSetupFailed;
    }
    const fs::path control = controlTemplate;

    int status = 0;
    {
        // Controllers are handed the log and the record, so they live in an inner block that
        // destroys them before the log file is closed.
        std::vector<std::unique_ptr<tevoro::kernel::GadgetController>> controllers;
        std::string error;
        bool ready = true;
        // Stops at the first controller that fails to start, so error still holds its reason when
        // it is printed below.
        for (size_t i = 0; i < each.size() && ready; ++i) {
            controllers.push_back(std::make_unique<tevoro::kernel::GadgetController>(
                i, std::move(each[i]), udcs[i], log, recording));
            ready = controllers.back()->Start(!options.absent, error);
        }
        // Waiting begins only after all gadgets have started, so their enumerations can overlap.
        // The limit applies to each wait in turn, not to all together. With --absent nothing is
        // plugged in yet, so there is nothing to wait for.
        for (size_t i = 0; i < controllers.size() && ready && !options.absent; ++i) {
            if (!controllers[i]->WaitForHost(kEnumeration)) {
                error = "the host did not enumerate the gadget on " +
                        controllers[i]->Gadget().Udc() + " within " +
                        std::to_string(kEnumeration.count()) + " s";
                ready = false;
            }
        }
        // Declared after controllers and therefore destroyed before them, because the callback
        // refers to that vector. An empty which means every controller; which = 1 with plug false
        // unplugs controllers[1] alone.
        tevoro::vc::ControlFolder folder(
            control, controllers.size(), [&controllers](std::optional<size_t> which, bool plug) {
                for (size_t i = 0; i < controllers.size(); ++i) {
                    if (!which || *which == i) {
                        plug ? controllers[i]->Plug() : controllers[i]->Unplug();
                    }
                }
            });
        // The folder is not started when a gadget failed, which also keeps that gadget's message
        // in error.
        if (!ready || !folder.Start(error)) {
            std::fprintf(stderr, "tevoro-gadget: %s\n", error.c_str());
            controllers.clear();
            std::error_code ec;
            fs::remove_all(control, ec);
            return kSetupFailed;
        }
        // Set before fork, so the program inherits it.
        setenv("TEVORO_VCONTROLLER_CONTROL", control.c_str(), 1);

        // Installed before fork. This process then outlives a Ctrl-C or a termination request,
        // passes it on and still cleans up once the program ends. In the program, exec resets
        // these caught signals to their default action.
        struct sigaction forward {};
        forward.sa_handler = ForwardSignal;
        sigemptyset(&forward.sa_mask);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) {
            sigaction(s, &forward, nullptr);
        }
        record.Begin();
        const pid_t child = fork();
        if (child == 0) {
            std::vector<char*> args;
            for (std::string& a : options.program) {
                args.push_back(a.data());
            }
            // execvp needs a null pointer after the last argument. The other pointers refer to the
            // strings in options.program, which stay in place until exec replaces the process.
            args.push_back(nullptr);
            execvp(args[0], args.data());
            std::fprintf(stderr, "tevoro-gadget: cannot run %s: %s\n", args[0],
                         std::strerror(errno));
            // _exit and not return: returning would run the destructors of the controllers copied
            // by fork, while the parent still serves the originals. 127 is the shell's status for
            // a command that was not found.
            _exit(127);
        }
        if (child < 0) {
            std::fprintf(stderr, "tevoro-gadget: fork: %s\n", std::strerror(errno));
            return kSetupFailed;
        }
        g_Child = child;
        struct rusage usage {};
        // The handlers are installed without SA_RESTART, so a forwarded signal interrupts the wait
        // with EINTR and it has to be taken up again. wait4 also reports the CPU time of the
        // program and of the descendants it waited for.
        while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        // Once the child has been waited for, the system may give its ID to another process, so
        // later signals must not be sent there.
        g_Child = 0;
        auto micros = [](const timeval& t) {
            return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
        };
        // User and system time are added: 1.25 s and 0.5 s are recorded as 1.75 s.
        record.End(micros(usage.ru_utime) + micros(usage.ru_stime));
        folder.Stop();
        if (recording != nullptr && !record.WriteTo(options.record, error)) {
            std::fprintf(stderr, "tevoro-gadget: %s\n", error.c_str());
            // A wait status keeps the exit code in its second byte, so this reads below as a
            // normal exit with 125. It replaces the program's own status.
            status = kSetupFailed << 8;
        }

        // Runs inside the block because the flash is read from the live controllers. For "out.bin"
        // the files are out.bin, out.bin.1, out.bin.2; without --flash-out the loop does not run.
        for (size_t i = 0; !options.flashOut.empty() && i < controllers.size(); ++i) {
            const std::string file =
                i == 0 ? options.flashOut : options.flashOut + "." + std::to_string(i);
            const std::vector<uint8_t> flash = controllers[i]->Flash();
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(flash.data()),
                      static_cast<std::streamsize>(flash.size()));
            if (!out) {
                std::fprintf(stderr, "tevoro-gadget: cannot write %s\n", file.c_str());
                status = kSetupFailed << 8;
            }
        }
    }
    std::error_code ec;
    fs::remove_all(control, ec);
    if (logFile != stderr) {
        std::fclose(logFile);
    }
    // Tested first, because WEXITSTATUS has a meaning only after a normal exit. A program killed
    // by SIGTERM (15) gives 143, as in a shell.
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
