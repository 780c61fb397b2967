// For a support report on Linux: hidapi's version, the udev rule, and who may open each hidraw
// node (its owner, group, mode and access ACL, read from the node itself: no getfacl needed).
#include <grp.h>
#include <hidapi/hidapi.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device/PlatformHidBackend.h"

namespace tevoro {

namespace {

// Where udev reads rules from, in its order; the package installs into /usr/lib/udev/rules.d.
constexpr const char* kRuleFolders[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                        "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                        "/lib/udev/rules.d"};
// PermissionHint() in PlatformHidBackend.cpp spells this file name out in its own text, so a
// rename has to change both.
constexpr const char* kRuleName = "70-tevoro-controller.rules";

// Falls back to the bare number when the user database has no entry for uid. The name is copied at
// once, since getpwuid returns storage that a later call may overwrite.
std::string UserName(uint32_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? std::string(pw->pw_name) : std::to_string(uid);
}

std::string GroupName(uint32_t gid) {
    const group* gr = ::getgrgid(gid);
    return gr != nullptr ? std::string(gr->gr_name) : std::to_string(gid);
}

// Reads the low three bits only, so 6 gives "rw-". Mode digits and ACL permission words share this
// layout, which lets both go through here.
std::string Rwx(unsigned bits) {
    return std::string((bits & 4) != 0 ? "r" : "-") + ((bits & 2) != 0 ? "w" : "-") +
           ((bits & 1) != 0 ? "x" : "-");
}

// The access ACL as getfacl writes it, from the kernel's extended attribute: a version (2), then
// entries of tag (16 bits), permissions (16 bits) and id (32 bits), little-endian.
std::string Acl(const std::string& path) {
    // Room for the 4-byte version and 127 entries of 8 bytes (1020 bytes). A longer ACL makes
    // getxattr fail with ERANGE and is reported as unreadable.
    std::vector<unsigned char> value(1024);
    const ssize_t n =
        ::getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
    // ENODATA means the node carries no access ACL, ENOTSUP that its filesystem keeps none; in
    // both cases the mode bits are the whole answer.
    if (n < 0) {
        return errno == ENODATA || errno == ENOTSUP
                   ? "none (the mode alone decides)"
                   : std::string("unreadable: ") + std::strerror(errno);
    }
    // Put together byte by byte, so neither the host's byte order nor alignment matters: the bytes
    // 02 00 give 2.
    auto u16 = [&](size_t at) { return static_cast<unsigned>(value[at] | (value[at + 1] << 8)); };
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(u16(at) | (static_cast<uint32_t>(u16(at + 2)) << 16));
    };
    if (n < 4 || u32(0) != 2) {
        return "in a form not known here";
    }
    std::string text;
    // Entries start after the version. With n = 28 they lie at 4, 12 and 20; a trailing piece
    // shorter than 8 bytes is not read.
    for (size_t at = 4; at + 8 <= static_cast<size_t>(n); at += 8) {
        const unsigned tag = u16(at);
        const std::string perms = Rwx(u16(at + 2));
        const uint32_t id = u32(at + 4);
        std::string entry;
        // Only the named user (0x02) and named group (0x08) entries have a meaningful id, so the
        // others print none.
        switch (tag) {
            case 0x01:
                entry = "user::" + perms;
                break;
            case 0x02:
                entry = "user:" + UserName(id) + ":" + perms;
                break;
            case 0x04:
                entry = "group::" + perms;
                break;
            case 0x08:
                entry = "group:" + GroupName(id) + ":" + perms;
                break;
            case 0x10:
                entry = "mask::" + perms;
                break;
            case 0x20:
                entry = "other::" + perms;
                break;
            default:
                entry = "tag " + std::to_string(tag) + ":" + perms;
                break;
        }
        text += (text.empty() ? "" : ", ") + entry;
    }
    return text;
}

}  // namespace

std::string PlatformHidLibrary() {
    return std::string("hidapi (hidraw) ") + hid_version_str();
}

// A path that cannot be examined gets its reason on its own line and the loop goes on, so one
// vanished node does not cost the rest of the report.
std::string PlatformAccessReport(const std::vector<std::string>& paths) {
    std::string text = "udev rule " + std::string(kRuleName) + ":";
    bool found = false;
    for (const char* folder : kRuleFolders) {
        const std::filesystem::path rule = std::filesystem::path(folder) / kRuleName;
        // With an error_code the check does not throw on a folder it cannot look into; that folder
        // counts as not having the rule.
        std::error_code ec;
        if (std::filesystem::is_regular_file(rule, ec)) {
            // The search does not stop at the first hit, because a file in an earlier folder
            // overrides one of the same name in a later one. Where /lib links to /usr/lib, one
            // file is listed twice.
            text += " installed in " + rule.string() + ";";
            found = true;
        }
    }
    if (!found) {
        text += " not installed (looked in";
        for (const char* folder : kRuleFolders) {
            text += std::string(" ") + folder;
        }
        text += ")";
    }
    text += "\n";
    text += "user running this: " + UserName(::geteuid()) + " (uid " + std::to_string(::geteuid()) +
            ")\n";
    if (paths.empty()) {
        text += "no controller node is listed\n";
    }
    for (const std::string& path : paths) {
        struct stat st {};
        text += path + ": ";
        if (::stat(path.c_str(), &st) != 0) {
            text += std::string("cannot be examined: ") + std::strerror(errno) + "\n";
            continue;
        }
        char mode[8];
        // The mask drops the file type and keeps the permission, set-ID and sticky bits: 020660
        // prints as "0660", and its triplets as "rw-rw----".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        // On a node with an extended ACL the middle triplet shows the ACL's mask, not the owning
        // group's rights, so read it together with the ACL text.
        text += std::string(S_ISCHR(st.st_mode) ? "character device" : "not a character device") +
                ", owner " + UserName(st.st_uid) + ", group " + GroupName(st.st_gid) + ", mode " +
                mode + " (" + Rwx((st.st_mode >> 6) & 7) + Rwx((st.st_mode >> 3) & 7) +
                Rwx(st.st_mode & 7) + "), ACL " + Acl(path) + "; this user may " +
                (::access(path.c_str(), R_OK | W_OK) == 0 ? "read and write it" : "not open it") +
                "\n";
    }
    return text;
}

}  // namespace tevoro
