/*
 * Works out where an update log may go from the environment, the effective user and the
 * executable's path, then creates it at the first place that passes the checks. The facts about
 * the user and system are gathered into one placement value first, and the overloads that take it
 * do the deciding, so the same rules can run on other values. A default place has to pass its
 * ownership check before a folder is made for it. Each refusal leaves its reason as text, which
 * ends up in a diagnostic line or in the caller's string.
 */
#include "update/LogPlacement.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/Diagnostics.h"
#include "base/ExecutablePath.h"

namespace tevoro {

namespace {

// Compares whole path elements, not characters: "/usr/bin/1.txt" is within "/usr",
// "/usrlocal/1.txt" is not. A path equal to the directory counts as within. Only the text is
// normalized, so links are not followed.
bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& directory) {
    const auto inner = path.lexically_normal();
    const auto outer = directory.lexically_normal();
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        if (o->empty()) {
            continue;  // the trailing separator of "/usr/"
        }
        // The path ended before the directory did, or the two part here.
        if (i == inner.end() || *i != *o) {
            return false;
        }
        ++i;
    }
    return true;
}

// Why directory is not one the log may be put in for placement's user (empty when it may). The
// owner is that of what the path leads to: a user's own link to a directory elsewhere is fine.
std::string NotTheUsersDirectory(const std::filesystem::path& directory,
                                 const LogPlacement& placement) {
#ifdef _WIN32
    (void)directory;
    (void)placement;
#else
    struct stat st {};
    // A directory that stat cannot read passes here; creating the log or folder there then
    // decides.
    if (placement.user && ::stat(directory.c_str(), &st) == 0 && st.st_uid != *placement.user) {
        return "is in " + directory.string() + ", a directory owned by another user";
    }
#endif
    return {};
}

// The nearest directory on the way to path that exists (path itself if it does).
std::filesystem::path NearestExisting(std::filesystem::path path) {
    std::error_code ec;
    // An error from exists counts as missing, so the walk goes on to the parent.
    while (!path.empty() && !std::filesystem::exists(path, ec)) {
        auto parent = path.parent_path();
        // A root is its own parent; without this the loop would never end when the root does not
        // exist.
        if (parent == path) {
            break;
        }
        path = std::move(parent);
    }
    return path;
}

// ASCII letters only and no locale, so bytes of UTF-8 sequences stay as they are.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return Lower(c); });
    return text;
}

// Whether Windows opens a device for a file of this name, whatever its extension: "CON",
// "nul.txt", "COM1.tar.gz".
bool IsWindowsDeviceName(const std::string& name) {
    // Without a dot, find gives npos and substr takes the whole name.
    const std::string base = Lower(name.substr(0, name.find('.')));
    if (base == "con" || base == "prn" || base == "aux" || base == "nul") {
        return true;
    }
    return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
           base[3] >= '0' && base[3] <= '9';
}

}  // namespace

// Calls for one group of logs must share the same taken list, which grows by one name per call.
// With an empty list the id "usb:1-2" gives "usb_1-2.txt", and "usb/1-2" after it gives
// "usb_1-2-2.txt", because both clean to the same stem.
std::string LogFileNameFor(const std::string& id, std::vector<std::string>& taken) {
    // Limits the cleaned id alone; a "-2" and the ".txt" come on top.
    constexpr size_t kMaxStem = 80;
    std::string stem;
    for (const char c : id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        // Works byte by byte: a letter of two UTF-8 bytes becomes two underscores.
        stem += plain ? c : '_';
        if (stem.size() == kMaxStem) {
            break;
        }
    }
    if (stem.empty()) {
        // An empty id still needs a name.
        stem = "controller";
    }
    if (stem.front() == '.') {
        stem.front() = '_';
    }
    if (IsWindowsDeviceName(stem)) {
        // The min turns npos into the end of the stem: "CON" becomes "CON_", while "aux.txt"
        // becomes "aux_.txt" with the mark before the first dot.
        stem.insert(std::min(stem.find('.'), stem.size()), "_");
    }
    std::string name = stem + ".txt";
    // The number is added to the stem, not to the last try, so the names run "a.txt", "a-2.txt",
    // "a-3.txt".
    for (int n = 2; std::find(taken.begin(), taken.end(), Lower(name)) != taken.end(); ++n) {
        name = stem + "-" + std::to_string(n) + ".txt";
    }
    // Stored in lower case because the search above compares lower-case names; the caller gets the
    // name with its case kept.
    taken.push_back(Lower(name));
    return name;
}

std::filesystem::path LogPathBesideExecutable() {
    const auto exe = ExecutablePath();
    if (exe.empty()) {
        return {};
    }
    return exe.parent_path() / "1.txt";
}

namespace {

// An empty place has to stay empty: replace_filename would turn it into a bare file name, and the
// log would land in the current directory.
std::filesystem::path Named(std::filesystem::path place, const std::filesystem::path& name) {
    if (!place.empty() && !name.empty()) {
        place.replace_filename(name);
    }
    return place;
}

}  // namespace

// With an explicit path the default places stay empty, so nothing can fall back to them.
LogPlaces PlacesFor(const LogTarget& target) {
    if (!target.explicitPath.empty()) {
        return {target.explicitPath, {}, {}};
    }
    return {{},
            Named(LogPathBesideExecutable(), target.fileName),
            Named(LogPathInStateDirectory(), target.fileName)};
}

std::filesystem::path CreateUpdateLog(UpdateLog& log, const LogTarget& target) {
    const LogPlaces places = PlacesFor(target);
    return CreateUpdateLog(log, places.explicitPath, places.besideExecutable,
                           places.inStateDirectory);
}

// Touches no file and applies no placement rule: for a program in /usr/bin it still names a path
// there, although the log would then go to the state directory.
std::filesystem::path FirstPlaceFor(const LogTarget& target) {
    return target.explicitPath.empty() ? Named(LogPathBesideExecutable(), target.fileName)
                                       : target.explicitPath;
}

bool IsBesideExecutable(const std::filesystem::path& log) {
    return log.parent_path() == LogPathBesideExecutable().parent_path();
}

// On Windows only the three environment strings are filled in, so the ownership and system
// directory checks have nothing to refuse.
LogPlacement CurrentLogPlacement() {
    LogPlacement placement;
    const auto env = [](const char* name) {
        const char* value = std::getenv(name);
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        return std::string(value != nullptr ? value : "");
    };
    placement.stateFolder = env("TEVORO_STATE_DIR");
    placement.xdgStateHome = env("XDG_STATE_HOME");
    placement.home = env("HOME");
#ifndef _WIN32
    placement.user = static_cast<uint32_t>(::geteuid());
    // What the packages own; a program installed there keeps its logs under /var/log.
    placement.systemDirectories = {"/usr", "/bin", "/sbin", "/opt"};
    placement.systemLogPath = "/var/log/tevoro-update/1.txt";
#endif
    return placement;
}

std::filesystem::path LogPathInStateDirectory() {
    return LogPathInStateDirectory(CurrentLogPlacement());
}

// Only computes a path and creates nothing. The state folder override comes before the platform's
// rules, so it holds for root as well.
std::filesystem::path LogPathInStateDirectory(const LogPlacement& placement) {
    if (!placement.stateFolder.empty()) {
        // Going through u8string makes the bytes count as UTF-8 on Windows too, where a plain
        // narrow string would be read in the system's code page.
        const std::filesystem::path folder(
            std::u8string(placement.stateFolder.begin(), placement.stateFolder.end()));
        // A relative override is passed over and the ordinary rules below apply.
        if (folder.is_absolute()) {
            return folder / "1.txt";
        }
    }
#ifdef _WIN32
    // %LOCALAPPDATA%\tevoro-update\1.txt
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || *local == L'\0') {
        return {};
    }
    return std::filesystem::path(local) / "tevoro-update" / "1.txt";
#else
    // Root's home may be another user's (sudo keeps HOME); the system's log directory is root's.
    if (placement.user == 0u && !placement.systemLogPath.empty()) {
        return placement.systemLogPath;
    }
    std::filesystem::path base;
    // A relative XDG_STATE_HOME is invalid and to be ignored.
    if (!placement.xdgStateHome.empty() &&
        std::filesystem::path(placement.xdgStateHome).is_absolute()) {
        base = placement.xdgStateHome;
    } else {
        if (placement.home.empty()) {
            return {};
        }
        base = std::filesystem::path(placement.home) / ".local" / "state";
    }
    return base / "tevoro-update" / "1.txt";
#endif
}

std::filesystem::path MakeStateFolder(std::string& why) {
    return MakeStateFolder(CurrentLogPlacement(), why);
}

// Ownership is checked on the nearest existing directory, before anything is created: with only
// /home/u present, the owner of /home/u decides for /home/u/.local/state/tevoro-update.
std::filesystem::path MakeStateFolder(const LogPlacement& placement, std::string& why) {
    const std::filesystem::path folder = LogPathInStateDirectory(placement).parent_path();
    if (folder.empty()) {
        why = "there is no state directory (neither XDG_STATE_HOME nor HOME is set)";
        return {};
    }
    // Only below a directory of the user's own: nothing is created in another user's home.
    if (std::string notOwn = NotTheUsersDirectory(NearestExisting(folder), placement);
        !notOwn.empty()) {
        why = "the state folder " + folder.string() + " " + notOwn;
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A second error code, so that the test below does not overwrite the reason create_directories
    // gave.
    std::error_code there;
    // What counts is that the folder is there afterwards, whether this call made it or it existed
    // before.
    if (!std::filesystem::is_directory(folder, there)) {
        why = "the state folder " + folder.string() + " cannot be made" +
              (ec ? ": " + ec.message() : std::string());
        return {};
    }
    return folder;
}

std::filesystem::path CreateUpdateLog(UpdateLog& log, const std::filesystem::path& explicitPath,
                                      const std::filesystem::path& besideExecutable,
                                      const std::filesystem::path& inStateDirectory) {
    return CreateUpdateLog(log, explicitPath, besideExecutable, inStateDirectory,
                           CurrentLogPlacement());
}

// Keeps one reason per default place, besideWhy and why, and an empty reason means the place may
// still be tried. The final diagnostic joins both, so a run without a log says why each place
// failed.
std::filesystem::path CreateUpdateLog(UpdateLog& log, const std::filesystem::path& explicitPath,
                                      const std::filesystem::path& besideExecutable,
                                      const std::filesystem::path& inStateDirectory,
                                      const LogPlacement& placement) {
    std::string why;
    if (!explicitPath.empty()) {
        if (log.Create(explicitPath, &why)) {
            return explicitPath;
        }
        DebugOutput("Update log " + explicitPath.string() + " " + why +
                    "; the update runs without a log\n");
        // No fall-back: a log the user asked for at one path is not quietly put elsewhere.
        return {};
    }

    const std::string besideName =
        besideExecutable.empty() ? std::string("beside the executable") : besideExecutable.string();
    std::string besideWhy;
    if (besideExecutable.empty()) {
        besideWhy = "has no place: the executable's directory is unknown";
    } else {
        for (const auto& systemDir : placement.systemDirectories) {
            if (IsWithin(besideExecutable, systemDir)) {
                besideWhy = "is in a system directory (" + systemDir.string() + ")";
                break;
            }
        }
        // Runs only if no system directory matched, so the first reason found is the one reported.
        if (besideWhy.empty()) {
            besideWhy = NotTheUsersDirectory(besideExecutable.parent_path(), placement);
        }
        // The order matters: Create is reached only when no rule has refused the place. If it
        // fails, its own reason goes into besideWhy for the messages below.
        if (besideWhy.empty() && log.Create(besideExecutable, &besideWhy)) {
            return besideExecutable;
        }
    }

    if (inStateDirectory.empty()) {
        why = "there is no state directory (neither XDG_STATE_HOME nor HOME is set)";
    } else {
        // Only below a directory of the user's own: nothing is created in another user's home.
        const auto directory = inStateDirectory.parent_path();
        why = NotTheUsersDirectory(NearestExisting(directory), placement);
        if (why.empty()) {
            std::error_code ec;
            // The error code keeps this from throwing and is not read; the Create below decides
            // whether the place works.
            std::filesystem::create_directories(directory, ec);
            if (log.Create(inStateDirectory, &why)) {
                // Reported although a log was made, since a user looking beside the executable
                // would not find it.
                DebugOutput("Update log " + besideName + " " + besideWhy +
                            "; writing the update log to " + inStateDirectory.string() + "\n");
                return inStateDirectory;
            }
        }
        // Puts the path before the reason, which has no subject of its own; the text for a missing
        // state directory is already a full clause.
        why = inStateDirectory.string() + " " + why;
    }
    DebugOutput("Update log " + besideName + " " + besideWhy + ", and " + why +
                "; the update runs without a log\n");
    return {};
}

}  // namespace tevoro
