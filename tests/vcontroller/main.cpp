// tevoro-vcontroller: runs one program against the virtual controllers (mocked /dev/hidraw nodes,
// each served by a simulated controller) and ends with its exit status.
// scripts/virtual-controller.sh is the way in; docs/testing.md says what is faked and what is not.
//
//   tevoro-vcontroller [--scenario FILE] [--absent] [--report-size N] [--flash-out FILE]
//                      [--gap-library FILE] [--verbose] -- PROGRAM [ARGS...]
//
// A scenario with "controllers" gets one node per controller, /dev/hidraw0 for the first,
// /dev/hidraw1 for the second and so on; without them the one controller is /dev/hidraw0.
// The program gets TEVORO_VCONTROLLER_CONTROL, a folder: a file created there named "unplug" or
// "plug" pulls or puts back every controller's cable, "unplug-N" or "plug-N" that of
// /dev/hidrawN only (the file is removed once done).

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/Scenario.h"
#include "vcontroller/ControlFolder.h"
#include "vcontroller/VirtualController.h"

namespace {

namespace fs = std::filesystem;

// Hosts the simulated controllers in this process, runs the given program as a child and passes
// its result on as the exit status. main parses the options, restarts itself under umockdev's
// preload if needed, then keeps a VirtualController and a ControlFolder alive around fork and
// waitpid; the folder's callback turns requests into Plug and Unplug calls. The restart has to
// come before the controller exists, since exec discards the process's state. g_Child is what main
// shares with the signal handler. Failures of the harness itself end with this code, to be told
// apart from the program's own.
constexpr int kHarnessFailed = 125;
constexpr const char* kUmockdevPreload = "libumockdev-preload.so.0";

struct Options {
    // Without a value main uses DefaultScenario.
    std::optional<std::string> scenario;
    bool absent = false;
    size_t reportSize = 64;
    std::string flashOut;
    // Empty means not given: main then looks beside its own executable.
    std::string gapLibrary;
    bool verbose = false;
    std::vector<std::string> program;
};

void Usage(std::FILE* to) {
    std::fputs(
        "usage: tevoro-vcontroller [--scenario FILE] [--absent] [--report-size N]\n"
        "                          [--flash-out FILE] [--gap-library FILE] [--verbose]\n"
        "                          -- PROGRAM [ARGS...]\n"
        "Runs PROGRAM with the simulated controller as /dev/hidraw0 (umockdev) and exits with\n"
        "its status (125: the virtual controller could not be set up). A scenario with\n"
        "\"controllers\" shows each as a node of its own: /dev/hidraw0, /dev/hidraw1, ...\n"
        "  --scenario FILE     the simulated controller's scenario (default: a healthy one)\n"
        "  --absent            start unplugged; PROGRAM plugs it in through the control folder\n"
        "  --report-size N     data bytes of the input and output reports (default 64)\n"
        "  --flash-out FILE    write the controller's flash there when PROGRAM has ended; with\n"
        "                      several, /dev/hidraw0's to FILE and /dev/hidrawN's to FILE.N\n"
        "  --gap-library FILE  the preload library that completes umockdev's hidraw node\n"
        "  --verbose           say on stderr when a node is removed and added\n"
        "PROGRAM finds a folder in TEVORO_VCONTROLLER_CONTROL: creating a file named 'unplug'\n"
        "or 'plug' there pulls or puts back every controller's cable, 'unplug-N' or 'plug-N'\n"
        "that of /dev/hidrawN only.\n",
        to);
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves i onto it, so the loop's own
        // step continues after it.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tevoro-vcontroller: %s needs a value\n", a.c_str());
                return false;
            }
            into = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--") {
            // Everything after the first -- belongs to the program, later -- words and options
            // with the same names as ours included.
            o.program.assign(argv + i + 1, argv + argc);
            break;
        } else if (a == "--scenario") {
            if (!value(v)) {
                return false;
            }
            o.scenario = v;
        } else if (a == "--absent") {
            o.absent = true;
        } else if (a == "--report-size") {
            if (!value(v)) {
                return false;
            }
            char* end = nullptr;
            const unsigned long n = std::strtoul(v.c_str(), &end, 10);
            // The first test catches text without digits, the second a tail as in "32x". strtoul
            // accepts a minus sign and wraps "-1" to a huge number, which the upper bound refuses,
            // as it does an overflow.
            if (end == v.c_str() || *end != '\0' || n < 1 || n > 255) {
                std::fprintf(stderr, "tevoro-vcontroller: --report-size: 1 to 255, not %s\n",
                             v.c_str());
                return false;
            }
            o.reportSize = n;
        } else if (a == "--flash-out") {
            if (!value(o.flashOut)) {
                return false;
            }
        } else if (a == "--gap-library") {
            if (!value(o.gapLibrary)) {
                return false;
            }
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "tevoro-vcontroller: unknown option %s\n", a.c_str());
            return false;
        }
    }
    if (o.program.empty()) {
        std::fprintf(stderr, "tevoro-vcontroller: no program to run (after --)\n");
        return false;
    }
    return true;
}

// The testbed only works for processes under umockdev's preload, this one included: without it,
// start again with it.
void EnsurePreloaded(char** argv) {
    // RTLD_NOLOAD loads nothing: it gives a handle only if the library is already in this process,
    // which is the question here.
    if (dlopen(kUmockdevPreload, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        return;
    }
    // The marker shows that the restart has already happened. Without this check a library that
    // cannot be loaded would make the process restart itself forever.
    if (std::getenv("TEVORO_VCONTROLLER_REEXEC") != nullptr) {
        std::fprintf(stderr,
                     "tevoro-vcontroller: umockdev's %s does not load (install the umockdev "
                     "package)\n",
                     kUmockdevPreload);
        std::exit(kHarnessFailed);
    }
    const char* old = std::getenv("LD_PRELOAD");
    // Entries already there are kept behind ours: "libx.so" becomes
    // "libumockdev-preload.so.0:libx.so".
    const std::string preload = std::string(kUmockdevPreload) +
                                (old != nullptr && *old != '\0' ? ":" + std::string(old) : "");
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("TEVORO_VCONTROLLER_REEXEC", "1", 1);
    // The link names this very executable whatever the working directory or argv[0]. The arguments
    // go along unchanged, so the new process parses them afresh. execv returns only when it fails.
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "tevoro-vcontroller: cannot restart under umockdev: %s\n",
                 std::strerror(errno));
    std::exit(kHarnessFailed);
}

// Atomic because the signal handler may read it while main writes it; 0 means there is no child to
// signal.
std::atomic<pid_t> g_Child{0};

// Hands the signal to the program and lets this process live on, so that main can still collect
// the status, write the flash and remove the control folder. The test for a positive pid matters:
// kill with 0 would signal the whole process group.
void ForwardSignal(int signal) {
    const pid_t child = g_Child.load();
    if (child > 0) {
        kill(child, signal);
    }
}

// Uses the folder of the running executable, with the link resolved; argv0 is the fallback when
// /proc cannot be read.
std::string GapLibraryBeside(const char* argv0) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        exe = argv0;
    }
    return (exe.parent_path() / "libtevoro-hidraw-gaps.so").string();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        Usage(stderr);
        return kHarnessFailed;
    }
    // Comes after Parse, so --help and wrong options are answered without a restart, and before
    // anything is set up that exec would lose.
    EnsurePreloaded(argv);
    if (options.gapLibrary.empty()) {
        options.gapLibrary = GapLibraryBeside(argv[0]);
    }
    // Checked here because the dynamic loader merely warns about a preload library it cannot find
    // and runs the program without it.
    if (!fs::exists(options.gapLibrary)) {
        std::fprintf(stderr, "tevoro-vcontroller: no gap library at %s\n",
                     options.gapLibrary.c_str());
        return kHarnessFailed;
    }

    tevoro::sim::Scenario scenario;
    try {
        scenario = options.scenario ? tevoro::sim::LoadScenario(*options.scenario)
                                    : tevoro::sim::DefaultScenario();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tevoro-vcontroller: %s\n", e.what());
        return kHarnessFailed;
    }

    char controlTemplate[] = "/tmp/tevoro-vcontroller-XXXXXX";
    if (mkdtemp(controlTemplate) == nullptr) {
        std::fprintf(stderr, "tevoro-vcontroller: cannot make a control folder: %s\n",
                     std::strerror(errno));
        return kHarnessFailed;
    }
    const fs::path control = controlTemplate;

    // In waitpid's encoding, not a plain exit code. It stands outside the block below so that it
    // outlives the controller and the folder, which are gone before the control folder is removed.
    int status = 0;
    {
        tevoro::vc::VirtualController controller(std::move(scenario), options.reportSize);
        if (options.verbose) {
            controller.SetEventLog(stderr);
        }
        std::string error;
        // Declared after the controller and so destroyed before it, as the callback holds a
        // reference to it. An empty which stands for every controller: "unplug-1" becomes
        // Unplug(1), "plug" becomes Plug().
        tevoro::vc::ControlFolder folder(control, controller.ControllerCount(),
                                         [&controller](std::optional<size_t> which, bool plug) {
                                             if (which && plug) {
                                                 controller.Plug(*which);
                                             } else if (which) {
                                                 controller.Unplug(*which);
                                             } else if (plug) {
                                                 controller.Plug();
                                             } else {
                                                 controller.Unplug();
                                             }
                                         });
        // The folder is started only if the controller did start, so error holds the message of
        // the one that failed. This return bypasses the clean-up at the end of main, hence the
        // removal here.
        if (!controller.Start(!options.absent, error) || !folder.Start(error)) {
            std::fprintf(stderr, "tevoro-vcontroller: %s\n", error.c_str());
            std::error_code ec;
            fs::remove_all(control, ec);
            return kHarnessFailed;
        }

        // The program and everything it starts: our gap library in front of umockdev's.
        const char* old = std::getenv("LD_PRELOAD");
        // The loader reads LD_PRELOAD at exec, so the change does not touch this process, only the
        // program and what it starts.
        setenv("LD_PRELOAD",
               (options.gapLibrary + (old != nullptr && *old != '\0' ? ":" + std::string(old) : ""))
                   .c_str(),
               1);
        setenv("TEVORO_VCONTROLLER_CONTROL", control.c_str(), 1);
        // If inherited, the marker would tell another tevoro-vcontroller started further down
        // without the preload that it had already used its one restart.
        unsetenv("TEVORO_VCONTROLLER_REEXEC");

        // The flags stay 0, without SA_RESTART, so a forwarded signal interrupts waitpid and the
        // loop below has to call it again. The child's exec puts handled signals back to their
        // defaults.
        struct sigaction forward {};
        forward.sa_handler = ForwardSignal;
        sigemptyset(&forward.sa_mask);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) {
            sigaction(s, &forward, nullptr);
        }
        const pid_t child = fork();
        if (child == 0) {
            std::vector<char*> args;
            for (std::string& a : options.program) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            std::fprintf(stderr, "tevoro-vcontroller: cannot run %s: %s\n", args[0],
                         std::strerror(errno));
            // _exit leaves out exit handlers and destructors, which in the forked child would act
            // on copies of the parent's objects. 127 is the shell's code for a command that cannot
            // be found.
            _exit(127);
        }
        if (child < 0) {
            std::fprintf(stderr, "tevoro-vcontroller: fork: %s\n", std::strerror(errno));
            return kHarnessFailed;
        }
        g_Child = child;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // Once the child is reaped its pid may be given to another process, so the handler must no
        // longer use it.
        g_Child = 0;
        folder.Stop();

        // /dev/hidraw0's flash to FILE, /dev/hidrawN's to FILE.N.
        for (size_t i = 0; !options.flashOut.empty() && i < controller.ControllerCount(); ++i) {
            const std::string file =
                i == 0 ? options.flashOut : options.flashOut + "." + std::to_string(i);
            const std::vector<uint8_t> flash = controller.Flash(i);
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(flash.data()),
                      static_cast<std::streamsize>(flash.size()));
            if (!out) {
                std::fprintf(stderr, "tevoro-vcontroller: cannot write %s\n", file.c_str());
                // Puts 125 where waitpid keeps an exit code: 125 << 8 is 0x7D00, which WEXITSTATUS
                // reads back as 125. This replaces the program's own status, and the loop goes on
                // with the remaining controllers.
                status = kHarnessFailed << 8;
            }
        }
    }
    std::error_code ec;
    fs::remove_all(control, ec);
    if (WIFSIGNALED(status)) {
        // The shell's convention for a program ended by a signal: SIGTERM, 15, gives 143.
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
