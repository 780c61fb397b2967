// support: one archive holding what support needs to know about a failed update, and nothing else:
// the program and the system, the controllers as `list --json` sees them, who may open them, the
// update logs where the program puts them and the last runs' report traces. It says what it holds
// before it writes it, and never replaces a file.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/Archive.h"
#include "base/FolderFiles.h"
#include "base/SafeFile.h"
#include "base/SystemInfo.h"
#include "device/TraceKeeper.h"
#include "flasher/Commands.h"
#include "flasher/ExitCodes.h"
#include "update/LogPlacement.h"

#ifndef TEVORO_VERSION
#define TEVORO_VERSION "0.0.0"
#endif
#ifndef TEVORO_BUILD
#define TEVORO_BUILD "unknown build"
#endif

namespace tevoro::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file larger than this is not taken (a kept trace is far smaller, a log of a 1 MiB image
// about 1.5 MiB).
constexpr uintmax_t kLargestFile = 64 * 1024 * 1024;

struct Item {
    std::string name;  // in the archive's folder
    std::string holds;
    std::string from;  // the file it was read from; empty for what the program wrote
    std::string data;
};

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// The whole of a regular file at path, when there is one and it is not too large.
bool ReadFile(const fs::path& path, std::string& data) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) ||
        fs::file_size(path, ec) > kLargestFile) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string Timestamp(std::time_t now) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// What the archive holds, gathered; nothing is written.
std::vector<Item> Gather() {
    std::vector<Item> items;
    items.push_back({"system.txt",
                     "the program's version and build, the system and its kernel, "
                     "the HID library",
                     "",
                     std::string("program: tevoro-flash ") + TEVORO_VERSION + " (" + TEVORO_BUILD +
                         ")\n" + SystemDescription() + "HID library: " + PlatformHidLibrary() +
                         "\n"});

    // The controllers as `tevoro-flash --json list` gives them.
    DeviceSetup devices;
    RunFiles files;
    std::string error;
    json list = json::array();
    std::vector<std::string> paths;
    std::vector<std::string> ids;
    int code = EXIT_NO_CONTROLLER;
    if (devices.Init({}, files, error)) {
        bool accepted = false;
        bool inUse = false;
        for (const ControllerEntry& c : ScanControllers(devices.Backend(), devices.GetClock())) {
            list.push_back(ListedControllerJson(c));
            paths.push_back(c.path);
            ids.push_back(c.id);
            accepted = accepted || c.query.accepted;
            inUse = inUse || c.query.inUseBy.has_value();
        }
        code = accepted ? EXIT_OK : inUse ? EXIT_IN_USE : EXIT_NO_CONTROLLER;
    }
    items.push_back({"controllers.json",
                     "tevoro-flash --json list: each controller's id, path, type, permission and "
                     "holder",
                     "",
                     json({{"command", "list"}, {"exit_code", code}, {"controllers", list}})
                             .dump(2, ' ', false, json::error_handler_t::replace) +
                         "\n"});
    items.push_back({"access.txt",
                     "whether the udev rule is installed, and each controller node's owner, group, "
                     "mode and ACL",
                     "", PlatformAccessReport(paths)});

    // The logs where the program puts them (docs/log.md): 1.txt, and update --all's logs of the
    // controllers listed now.
    std::vector<std::string> names = {"1.txt"};
    std::vector<std::string> taken;
    for (const std::string& id : ids) {
        names.push_back(LogFileNameFor(id, taken));
    }
    const fs::path beside = LogPathBesideExecutable();
    const fs::path state = LogPathInStateDirectory();
    for (const auto& [place, folder, words] :
         {std::tuple{beside.parent_path(), std::string("beside-program"),
                     std::string("beside the program")},
          std::tuple{state.parent_path(), std::string("state"),
                     std::string("in the state folder")}}) {
        if (place.empty()) {
            continue;
        }
        for (const std::string& name : names) {
            Item item{
                "logs/" + folder + "/" + name, "an update log " + words, Utf8(place / name), {}};
            if (ReadFile(place / name, item.data)) {
                items.push_back(std::move(item));
            }
        }
    }
    // The last runs' report traces, newest first.
    if (!state.empty()) {
        const char* words[] = {"the last run's report trace", "the report trace of the run before",
                               "the report trace of the run before that"};
        for (size_t i = 0; i < std::size(KEPT_TRACE_NAMES); ++i) {
            const fs::path kept = state.parent_path() / KEPT_TRACE_NAMES[i];
            Item item{std::string("traces/") + KEPT_TRACE_NAMES[i], words[i], Utf8(kept), {}};
            if (ReadFile(kept, item.data)) {
                items.push_back(std::move(item));
            }
        }
    }
    return items;
}

}  // namespace

int RunSupport(Output& out, const std::string& output) {
    const std::time_t now = std::time(nullptr);
    const std::string folder = "tevoro-support-" + Timestamp(now);
#ifdef _WIN32
    const std::string extension = ".zip";
#else
    const std::string extension = ".tar.gz";
#endif
    const std::string shown = output.empty() ? folder + extension : output;
    const fs::path path = Utf8Path(shown);
    json j = {{"command", "support"}, {"archive", shown}};
    auto refuse = [&](const std::string& why) {
        out.Error(why);
        if (out.Json()) {
            j["exit_code"] = EXIT_USAGE;
            j["error"] = why;
            out.PrintJson(j);
        }
        return EXIT_USAGE;
    };
    // Nothing is gathered, and nothing touched, for an archive that could not be written.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        return refuse(shown +
                      " is there already: the support archive never replaces a file. Name "
                      "another with --output, or move that one away.");
    }
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (!fs::is_directory(parent, ec)) {
        return refuse("cannot write " + shown + ": " + Utf8(parent) + " is not a folder");
    }

    const std::vector<Item> items = Gather();
    std::ostringstream listing;
    listing << "The support archive " << shown << " holds, in its folder " << folder << "/:\n";
    json list = json::array();
    size_t width = 0;
    for (const Item& item : items) {
        width = std::max(width, item.name.size());
    }
    std::vector<ArchiveEntry> entries;
    for (const Item& item : items) {
        listing << "  " << item.name << std::string(width - item.name.size() + 2, ' ')
                << item.data.size() << " bytes  " << item.holds
                << (item.from.empty() ? "" : " (" + Printable(item.from) + ")") << "\n";
        json file = {{"name", item.name}, {"bytes", item.data.size()}, {"holds", item.holds}};
        file["from"] = item.from.empty() ? json(nullptr) : json(item.from);
        list.push_back(file);
        entries.push_back({folder + "/" + item.name, item.data});
    }
    listing << "and nothing else.\n";
    j["files"] = list;
    if (!out.Json()) {
        out.Text(listing.str());
    }

#ifdef _WIN32
    const std::string archive = Zip(entries, now);
#else
    const std::string archive = TarGz(entries, now);
#endif
    // Written under a name of its own beside it, then given its name only where none is: a run
    // that fails, or another file that appeared meanwhile, leaves nothing behind and replaces
    // nothing.
    fs::path part = path;
    part += ".part-" + std::to_string(std::random_device()());
    SafeFile file;
    SafeFileOptions options;
    options.ownerOnly = true;  // it holds the logs, the traces and the serial numbers
    std::string why;
    if (!file.Create(part, options, &why) || !file.Write(archive.data(), archive.size(), &why)) {
        file.Discard();
        fs::remove(part, ec);
        return refuse("cannot write " + shown + ": " + Utf8(part) + " " + why);
    }
    file.Close();
    if (!RenameNoReplace(part, path, &why)) {
        fs::remove(part, ec);
        return refuse("cannot write " + shown + ": it " + why);
    }
    j["exit_code"] = EXIT_OK;
    j["bytes"] = archive.size();
    if (out.Json()) {
        out.PrintJson(j);
    } else {
        out.Line("Wrote " + shown + " (" + std::to_string(items.size()) + " files, " +
                 std::to_string(archive.size()) +
                 " bytes). Attach it to your report of the failed update.");
    }
    return EXIT_OK;
}

}  // namespace tevoro::cli
