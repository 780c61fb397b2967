#pragma once
// Where the update log goes: beside the executable, else the state directory (root's runs: the
// system's log directory), or only where the user said.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "update/UpdateLog.h"

namespace tevoro {

// What the default places of the log depend on; CurrentLogPlacement() gives the running process's.
struct LogPlacement {
    // The effective user the log is written as. A default place is used only in a directory this
    // user owns (or, for the state directory, under the nearest existing one it owns), so a run as
    // root never creates files or folders in another user's home. None: no such check.
    std::optional<uint32_t> user;
    // TEVORO_STATE_DIR, for the tests: the state folder itself, for every user (root's too), when
    // it is an absolute path; empty when unset.
    std::string stateFolder;
    // XDG_STATE_HOME and HOME; empty when unset.
    std::string xdgStateHome;
    std::string home;
    // The log is never put beside an executable installed under one of these.
    std::vector<std::filesystem::path> systemDirectories;
    // Where root's runs log when the executable's directory is not to be used.
    std::filesystem::path systemLogPath;
};
LogPlacement CurrentLogPlacement();

// Where 1.txt goes: beside the executable, else in $XDG_STATE_HOME/tevoro-update (or
// ~/.local/state/tevoro-update); for root (effective user 0) the second place is
// /var/log/tevoro-update/1.txt, whatever HOME says. Either is empty when it cannot be determined.
std::filesystem::path LogPathBesideExecutable();
std::filesystem::path LogPathInStateDirectory();
std::filesystem::path LogPathInStateDirectory(const LogPlacement& placement);

// The state folder: the folder of LogPathInStateDirectory (where the log goes when it cannot go
// beside the executable, and where the last runs' report traces are kept), made when missing by the
// log's rules: only below a directory the placement's user owns. Empty (why set, a sentence that
// names the folder and says why) when there is none.
std::filesystem::path MakeStateFolder(std::string& why);
std::filesystem::path MakeStateFolder(const LogPlacement& placement, std::string& why);

// Creates the log at the first place that works: explicit if not empty (and nothing else then),
// otherwise besideExecutable, then inStateDirectory (whose directories are created). Diagnostic
// lines name a fallback or say that no log could be created. Returns the path created, empty when
// none.
// A default place is skipped (with a diagnostic) when it is not the placement's user's directory,
// and beside the executable when that lies under a system directory (/usr, ...). An explicit path
// is the user's choice and gets only the checks of Create.
std::filesystem::path CreateUpdateLog(UpdateLog& log, const std::filesystem::path& explicitPath,
                                      const std::filesystem::path& besideExecutable,
                                      const std::filesystem::path& inStateDirectory);
std::filesystem::path CreateUpdateLog(UpdateLog& log, const std::filesystem::path& explicitPath,
                                      const std::filesystem::path& besideExecutable,
                                      const std::filesystem::path& inStateDirectory,
                                      const LogPlacement& placement);

// Where one run's log goes: a path the user gave (the only place tried), else the default places
// (beside the executable, then the state directory) under a file name of the run's.
struct LogTarget {
    std::filesystem::path explicitPath;
    std::filesystem::path fileName;  // with the default places; empty: 1.txt
};

// The places CreateUpdateLog tries for target: the explicit path alone, or the two default places
// under the target's file name.
struct LogPlaces {
    std::filesystem::path explicitPath;
    std::filesystem::path besideExecutable;
    std::filesystem::path inStateDirectory;
};
LogPlaces PlacesFor(const LogTarget& target);

// Creates the log for target at the first of its places that works (CreateUpdateLog below).
std::filesystem::path CreateUpdateLog(UpdateLog& log, const LogTarget& target);

// Where target's log goes when its first place works: its name before it is made.
std::filesystem::path FirstPlaceFor(const LogTarget& target);

// Whether a log at path lies beside the executable, where the program's users are told to look,
// rather than in the state directory it falls back to.
bool IsBesideExecutable(const std::filesystem::path& log);

// A file name for one controller's log when several are flashed at once: its id with every byte
// that is not a letter, digit, '.', '-' or '_' made '_', no leading '.', at most 80 bytes, then
// ".txt". A name Windows keeps for a device (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, with
// any extension, in any case) gets '_' after the device's name ("CON_.txt", "AUX_.txt.txt") on
// every system, so a folder of logs can move between systems; and since every name ends in
// ".txt", none ends in the dot or space Windows drops. A name already taken (compared without
// regard to case, as Windows and macOS compare names) gets "-2", "-3", ... before ".txt".
std::string LogFileNameFor(const std::string& id, std::vector<std::string>& taken);

}  // namespace tevoro
