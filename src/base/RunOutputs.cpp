/*
 * Readies a run's outputs in stages: Add lists them, Check compares them with the run's files and
 * each other, Open makes folders and opens and empties files, and Take hands a file over. Open
 * does not call Check, so the caller runs that first. The number Add returns is the index that
 * refusals and Take use. The caller's RunFiles changes only when Open succeeds.
 */
#include "base/RunOutputs.h"

#include <system_error>
#include <utility>

#include "base/SystemPath.h"

namespace tevoro {

RunOutputs::RunOutputs(RunFiles& files) : m_Files(files) {}

RunOutputs::~RunOutputs() {
    // A file already taken has left an empty SafeFile behind, so discarding it here does nothing
    // to the writer's file.
    for (Output& output : m_Outputs) {
        output.file.Discard();
    }
}

size_t RunOutputs::Add(const std::filesystem::path& path, std::string role, Kind kind,
                       SafeFileOptions options) {
    // Copied before the next line moves role away; SafeFile records the opened file under it.
    options.role = role;
    m_Outputs.push_back({path, std::move(role), kind, std::move(options), SafeFile(), {}});
    return m_Outputs.size() - 1;
}

std::optional<RunOutputs::Refusal> RunOutputs::Check() const {
    RunFiles before;  // the outputs looked at so far
    for (size_t i = 0; i < m_Outputs.size(); ++i) {
        const Output& output = m_Outputs[i];
        std::string same = m_Files.SameFileAs(output.path);
        if (same.empty()) {
            same = before.SameFileAs(output.path);
        }
        if (!same.empty()) {
            return Refusal{i, Refusal::Why::SameFile, std::move(same)};
        }
        if (output.kind == Kind::Folder) {
            std::error_code ec;
            const auto status = std::filesystem::status(SystemPath(output.path), ec);
            if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
                return Refusal{i, Refusal::Why::Unusable, "is not a folder"};
            }
        }
        // Two outputs named out.txt, not made yet, show why the place is recorded: the first is
        // noted here, and the second matches it and is refused with output 1.
        before.AddPlanned(output.path, output.role);
    }
    return std::nullopt;
}

std::optional<RunOutputs::Refusal> RunOutputs::Open() {
    // Folders first: a file of the run may go in one.
    for (size_t i = 0; i < m_Outputs.size(); ++i) {
        Output& output = m_Outputs[i];
        if (output.kind != Kind::Folder) {
            continue;
        }
        // On Windows the long form is normal already (and is no path to normalize again: the
        // library would take its "\\?\" apart).
        std::filesystem::path folder = SystemPath(output.path);
#ifndef _WIN32
        folder = folder.lexically_normal();
#endif
        if (!folder.has_filename()) {
            folder = folder.parent_path();  // "logs/"
        }
        std::error_code ec;
        // Notes which folders are missing, shallowest first: with only a there, a/b/c gives a/b,
        // then a/b/c. Looking at the link itself makes a dangling link count as there, so Undo
        // will not remove it.
        for (std::filesystem::path p = folder; !p.empty();) {
            if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
                break;
            }
            output.madeFolders.insert(output.madeFolders.begin(), p);
            const std::filesystem::path parent = p.parent_path();
            if (parent == p) {
                break;
            }
            p = parent;
        }
        std::filesystem::create_directories(folder, ec);
        if (!std::filesystem::is_directory(folder)) {
            Undo();
            return Refusal{i, Refusal::Why::Unusable,
                           "cannot be made" + (ec ? ": " + ec.message() : std::string())};
        }
    }
    // The run's files gain the outputs only once all of them are had.
    RunFiles opened = m_Files;
    for (size_t i = 0; i < m_Outputs.size(); ++i) {
        Output& output = m_Outputs[i];
        // Each file opened joins this copy, so a later output that leads to the same file is
        // refused.
        output.options.runFiles = &opened;
        std::string why;
        if (output.kind == Kind::File && !output.file.Open(output.path, output.options, &why)) {
            Undo();
            return Refusal{i, Refusal::Why::Unusable, std::move(why)};
        }
    }
    for (size_t i = 0; i < m_Outputs.size(); ++i) {
        Output& output = m_Outputs[i];
        std::string why;
        if (output.kind == Kind::File && !output.file.Empty(&why)) {
            Undo();
            return Refusal{i, Refusal::Why::Unusable, std::move(why)};
        }
    }
    m_Files = std::move(opened);
    return std::nullopt;
}

SafeFile RunOutputs::Take(size_t output) {
    // The entry stays in the list, so the other outputs keep their numbers; a number out of range
    // throws.
    return std::move(m_Outputs.at(output).file);
}

void RunOutputs::Undo() {
    // Going backwards removes a file added after its folder first, so the folder can be empty when
    // its turn comes.
    for (auto it = m_Outputs.rbegin(); it != m_Outputs.rend(); ++it) {
        it->file.Discard();
        // Deepest first, and only while empty: a folder something else put a file in stays.
        for (auto folder = it->madeFolders.rbegin(); folder != it->madeFolders.rend(); ++folder) {
            std::error_code ec;
            // If this folder stays, its parents are not empty either, so there is no use in trying
            // them.
            if (!std::filesystem::remove(*folder, ec)) {
                break;
            }
        }
        it->madeFolders.clear();
    }
}

}  // namespace tevoro
