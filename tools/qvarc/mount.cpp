// SPDX-License-Identifier: MIT
// qvarc mount: an archive as a read-only folder through FUSE, its members decoded as they are
// read.
#include "tools/qvarc/cli.h"

#ifdef QV_HAVE_FUSE
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#endif

#include <iostream>
#include <string>

namespace qvarc {

namespace {

constexpr char MountHelp[] =
    "Usage: qvarc mount [-f] [--offset N|auto] [--codepage CP] ARCHIVE DIR\n"
    "Shows ARCHIVE's members as files and folders under DIR, read-only, with their sizes and\n"
    "dates (the stored DOS date-times, read as local time); each member is decoded as it is\n"
    "read. Names that cannot be extracted safely are left out and named on standard error.\n"
    "Unmount with 'fusermount3 -u DIR', or end the mount process (SIGINT, SIGTERM).\n"
    "The mount is not in qvarc.exe on Windows.\n"
    "\n"
    "  -f                stay in the foreground (given before ARCHIVE)\n"
    "  --offset N|auto   the archive's position in the file\n"
    "  --codepage CP     the code page of the stored names\n";

#ifdef QV_HAVE_FUSE

struct Node {
    bool dir = false;
    size_t index = 0;  // the member, for a file
    uint32_t dosDateTime = 0;
    int64_t size = 0;
    std::set<std::string> children;
    nlink_t folders = 0;  // of the children, for a folder's link count
};

// One open file: its member's stream and how far it has been read.
struct Handle {
    std::mutex lock;
    size_t index = 0;
    qv_member_stream* stream = nullptr;
    uint64_t position = 0;
    ~Handle() { qv_member_close(stream); }
};

// Checkpoints kept per member as it is read, one every CheckpointStep bytes of output (4 KiB
// each), so that a read elsewhere decodes from the nearest block before it.
constexpr uint64_t CheckpointStep = 256 * 1024;

struct Mounted {
    ArchiveFile file;
    std::map<std::string, Node> nodes;  // by path from "/"
    struct timespec mountTime {};
    std::mutex pointsLock;
    std::map<size_t, std::vector<qv_member_checkpoint>> points;  // by member, by output
    // Open files. The kernel sends a release after close() returns, so one may still be on its
    // way when the mount ends; those left are closed after the loop.
    std::mutex handlesLock;
    std::set<Handle*> handles;
};

Mounted* gMounted = nullptr;

struct timespec TimeOf(uint32_t dos) {
    int64_t seconds = 0;
    struct timespec t {};
    if (qv_dos_to_unix(dos, 1, &seconds) == QV_OK) {
        t.tv_sec = static_cast<time_t>(seconds);
    } else {
        t = gMounted->mountTime;
    }
    return t;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
    auto it = gMounted->nodes.find(path);
    if (it == gMounted->nodes.end()) return -ENOENT;
    std::memset(st, 0, sizeof *st);
    const Node& node = it->second;
    st->st_uid = getuid();
    st->st_gid = getgid();
    if (node.dir) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2 + node.folders;  // ".", its entry above, each subfolder's ".."
        st->st_mtim = st->st_ctim = st->st_atim = gMounted->mountTime;
    } else {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = node.size;
        st->st_blocks = (node.size + 511) / 512;
        st->st_mtim = st->st_ctim = st->st_atim = TimeOf(node.dosDateTime);
    }
    return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
    auto it = gMounted->nodes.find(path);
    if (it == gMounted->nodes.end()) return -ENOENT;
    if (!it->second.dir) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string& name : it->second.children) {
        if (fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    return 0;
}

int Open(const char* path, struct fuse_file_info* fi) {
    auto it = gMounted->nodes.find(path);
    if (it == gMounted->nodes.end()) return -ENOENT;
    if (it->second.dir) return -EISDIR;
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) return -EROFS;
    auto handle = std::make_unique<Handle>();
    handle->index = it->second.index;
    if (qv_member_open(gMounted->file.Handle(), handle->index, &handle->stream) != QV_OK) {
        return -EIO;
    }
    {
        std::lock_guard<std::mutex> guard(gMounted->handlesLock);
        gMounted->handles.insert(handle.get());
    }
    fi->fh = reinterpret_cast<uint64_t>(handle.release());
    fi->keep_cache = 1;
    return 0;
}

// Keeps the stream's checkpoint when it lies a step past the member's last one.
void KeepCheckpoint(const Handle& h) {
    qv_member_checkpoint c;
    if (qv_member_get_checkpoint(h.stream, &c) != QV_OK || c.blocks == 0) return;
    std::lock_guard<std::mutex> guard(gMounted->pointsLock);
    std::vector<qv_member_checkpoint>& kept = gMounted->points[h.index];
    if (kept.empty() || c.output >= kept.back().output + CheckpointStep) kept.push_back(c);
}

// Moves the handle's stream to the kept checkpoint nearest before `at` when that is nearer
// than where the stream stands (or the stream stands past `at`); false when it cannot open.
bool Reposition(Handle& h, uint64_t at) {
    qv_member_checkpoint best{};
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(gMounted->pointsLock);
        const std::vector<qv_member_checkpoint>& kept = gMounted->points[h.index];
        auto after = std::upper_bound(
            kept.begin(), kept.end(), at,
            [](uint64_t value, const qv_member_checkpoint& c) { return value < c.output; });
        if (after != kept.begin()) {
            best = *(after - 1);
            found = true;
        }
    }
    const bool behind = at < h.position;
    if (!behind && (!found || best.output <= h.position)) return true;
    qv_member_close(h.stream);
    h.stream = nullptr;
    h.position = found ? best.output : 0;
    const qv_status opened =
        found ? qv_member_open_at(gMounted->file.Handle(), h.index, &best, &h.stream)
              : qv_member_open(gMounted->file.Handle(), h.index, &h.stream);
    return opened == QV_OK;
}

// Reads into `buf` from the handle's stream at `offset`: on from where it stands, or from the
// nearest kept checkpoint before `offset` when that is nearer (or the offset lies behind).
int Read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    Handle* h = reinterpret_cast<Handle*>(fi->fh);
    std::lock_guard<std::mutex> guard(h->lock);
    const uint64_t at = static_cast<uint64_t>(offset);
    if (at != h->position && !Reposition(*h, at)) return -EIO;
    std::vector<char> skip;
    while (h->position < at) {
        if (skip.empty()) skip.resize(64 * 1024);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(skip.size(), at - h->position));
        size_t got = 0;
        if (qv_member_read(h->stream, skip.data(), want, &got) != QV_OK) {
            Error("mount: " + std::string(qv_member_error_detail(h->stream)));
            return -EIO;
        }
        if (got == 0) return 0;
        h->position += got;
        KeepCheckpoint(*h);
    }
    size_t done = 0;
    while (done < size) {
        size_t got = 0;
        if (qv_member_read(h->stream, buf + done, size - done, &got) != QV_OK) {
            Error("mount: " + std::string(qv_member_error_detail(h->stream)));
            return -EIO;
        }
        if (got == 0) break;
        done += got;
        h->position += got;
        KeepCheckpoint(*h);
    }
    return static_cast<int>(done);
}

int Release(const char*, struct fuse_file_info* fi) {
    Handle* h = reinterpret_cast<Handle*>(fi->fh);
    {
        std::lock_guard<std::mutex> guard(gMounted->handlesLock);
        gMounted->handles.erase(h);
    }
    delete h;
    return 0;
}

// Closes the files whose release had not come when the loop ended.
void CloseLeftHandles(Mounted& m) {
    std::lock_guard<std::mutex> guard(m.handlesLock);
    for (Handle* h : m.handles) delete h;
    m.handles.clear();
}

// The tree of members: each safe, whole name as a file, the folders its path passes through.
bool BuildTree(Mounted& m) {
    Node root;
    root.dir = true;
    m.nodes["/"] = root;
    for (size_t i = 0; i < m.file.Count(); ++i) {
        const qv_member member = m.file.Member(i);
        const std::string shown(member.name_utf8, member.name_utf8_size);
        if (const char* reason = qv_unsafe_name_reason(member.name_utf8, member.name_utf8_size)) {
            Error("mount: leaving out '" + shown + "': " + reason);
            continue;
        }
        if (member.original_size < 0 || member.packed_size < 0) {
            Error("mount: leaving out '" + shown + "': its sizes are damaged");
            continue;
        }
        std::string path;
        std::vector<std::string> parts;
        std::string part;
        for (char c : shown) {
            if (c == '\\' || c == '/') {
                parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        parts.push_back(part);
        bool clash = false;
        std::string parent = "/";
        for (size_t p = 0; p + 1 < parts.size() && !clash; ++p) {
            const std::string dir = (parent == "/" ? "" : parent) + "/" + parts[p];
            auto found = m.nodes.find(dir);
            if (found == m.nodes.end()) {
                Node node;
                node.dir = true;
                m.nodes[dir] = node;
                Node& above = m.nodes[parent];
                above.children.insert(parts[p]);
                ++above.folders;
            } else if (!found->second.dir) {
                clash = true;
            }
            parent = dir;
        }
        const std::string full = (parent == "/" ? "" : parent) + "/" + parts.back();
        if (clash || m.nodes.count(full) != 0) {
            Error("mount: leaving out '" + shown + "': an earlier member has its path");
            continue;
        }
        Node node;
        node.index = i;
        node.size = member.original_size;
        node.dosDateTime = member.dos_datetime;
        m.nodes[full] = node;
        m.nodes[parent].children.insert(parts.back());
    }
    return true;
}

#endif  // QV_HAVE_FUSE

}  // namespace

int RunMount(const std::vector<std::string>& args) {
    // -f belongs before the operands; after them it would be taken for one.
    std::vector<std::string> rest;
    bool foreground = false;
    size_t i = 0;
    for (; i < args.size() && args[i] == "-f"; ++i) foreground = true;
    rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    auto parsed =
        ParseArgs(rest, {{"offset", 0, true}, {"codepage", 0, true}, {"foreground", 'f', false}});
    if (!parsed) return ExitUsage;
    if (parsed->help) {
        std::cout << MountHelp;
        return ExitOk;
    }
    if (parsed->Has("foreground")) foreground = true;
#ifndef QV_HAVE_FUSE
    (void)foreground;
    Error("mount: this qvarc was built without FUSE");
    return ExitUsage;
#else
    if (parsed->positional.size() != 2) {
        return UsageError("mount", "mount takes ARCHIVE and DIR");
    }
    // FUSE unmounts by the folder's path when the loop ends, after the mount process has left
    // its working folder: a relative path would leave the mount behind, dead. A file there would
    // be hidden under the mount rather than shown as a folder.
    std::string dir;
    if (char* resolved = realpath(parsed->positional[1].c_str(), nullptr)) {
        dir = resolved;
        std::free(resolved);
    } else {
        Error("mount: " + parsed->positional[1] + ": " + std::strerror(errno));
        return ExitUsage;
    }
    struct stat dirStat {};
    if (stat(dir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode)) {
        Error("mount: " + parsed->positional[1] + ": not a folder");
        return ExitUsage;
    }
    static Mounted mounted;
    gMounted = &mounted;
    clock_gettime(CLOCK_REALTIME, &mounted.mountTime);
    if (int status = OpenArchiveFile(parsed->positional[0], *parsed, mounted.file);
        status != ExitOk) {
        return status;
    }
    if (parsed->Value("offset") == "auto") {
        std::printf("archive found at byte %llu\n",
                    static_cast<unsigned long long>(mounted.file.Info().archive_offset));
        std::fflush(stdout);
    }
    BuildTree(mounted);

    static struct fuse_operations ops {};
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.read = Read;
    ops.release = Release;

    // FUSE's own SIGINT, SIGTERM and SIGHUP handlers (they end the loop, which unmounts) go only
    // over the default ones.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
    std::string program = "qvarc", o = "-o",
                options = "ro,default_permissions,fsname=qvarc,subtype=qvarc";
    char* argv[] = {program.data(), o.data(), options.data(), nullptr};
    struct fuse_args fargs = FUSE_ARGS_INIT(3, argv);
    struct fuse* fuse = fuse_new(&fargs, &ops, sizeof ops, nullptr);
    if (fuse == nullptr) {
        fuse_opt_free_args(&fargs);
        Error("mount: cannot set up FUSE");
        return ExitUsage;
    }
    int status = ExitUsage;
    // The handlers go in before the mount: a signal that comes as soon as the folder is mounted
    // still unmounts it.
    struct fuse_session* session = fuse_get_session(fuse);
    if (fuse_set_signal_handlers(session) != 0) {
        Error("mount: cannot set up FUSE");
    } else {
        if (fuse_mount(fuse, dir.c_str()) != 0) {
            Error("mount: cannot mount on " + parsed->positional[1]);
        } else {
            if (fuse_daemonize(foreground ? 1 : 0) == 0) {
                const int end = fuse_loop_mt(fuse, 0);
                // Ended by a signal or by fusermount3 -u: both are the way out.
                status = end == 0 || end == SIGINT || end == SIGTERM || end == SIGHUP ? ExitOk
                                                                                      : ExitUsage;
            }
            fuse_unmount(fuse);
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_destroy(fuse);
    fuse_opt_free_args(&fargs);
    CloseLeftHandles(mounted);
    return status;
#endif
}

}  // namespace qvarc
