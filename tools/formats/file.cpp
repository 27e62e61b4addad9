#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "formats.h"

namespace formats {

namespace {

std::string reason(int err) { return std::string(" (") + std::strerror(err) + ")"; }

// What a path that is not a regular file is, for a one-line refusal.
std::string not_regular(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "is a folder, not a file";
    if (S_ISFIFO(st.st_mode)) return "is a named pipe, not a regular file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device, not a regular file";
    return "is not a regular file";
}

// The file a path leads to through any symbolic links, which may not exist
// yet (a dangling link is written through, as editors do).
bool follow_links(const std::string& path, std::string& out, std::string& error) {
    namespace fs = std::filesystem;
    fs::path p(path);
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = p.string();
            return true;
        }
        std::error_code ec;
        fs::path to = fs::read_symlink(p, ec);
        if (ec) {
            error = "cannot follow its link" + reason(ec.value());
            return false;
        }
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    error = "cannot follow its link" + reason(ELOOP);
    return false;
}

struct Pending {
    std::string target;  // where the bytes go, links followed
    std::string temp;    // beside it, renamed over it once every file is ready
};

}  // namespace

bool read_file(const std::string& path, Bytes& out, std::string& error, uint64_t limit) {
    out.clear();
    // Looked at before opening, so no device or pipe is opened at all; opened
    // without blocking and looked at again, so one put in its place in
    // between fails instead of waiting or reading without end.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot open" + reason(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = not_regular(st);
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open" + reason(errno);
        return false;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "is not a regular file";
        return false;
    }
    uint64_t size = uint64_t(st.st_size);
    if (size > limit) {
        ::close(fd);
        error = "is too large (" + std::to_string(size) + " bytes, at most " + std::to_string(limit) + ")";
        return false;
    }
    // The size known now bounds what is reserved and read; a file that grows
    // meanwhile is read as it was.
    out.resize(size_t(size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            out.clear();
            error = "cannot be read" + reason(saved);
            return false;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    out.resize(done);
    ::close(fd);
    return true;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool write_files_atomic(const std::vector<OutputFile>& files, const std::vector<std::string>& inputs,
                        std::string& failed, std::string& error) {
    namespace fs = std::filesystem;
    std::vector<Pending> pending;
    std::vector<fs::path> made;  // folders this call created, outermost first
    auto undo = [&](const std::string& path, const std::string& what) {
        for (const Pending& p : pending)
            if (!p.temp.empty()) ::unlink(p.temp.c_str());
        for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
        failed = path;
        error = what;
        return false;
    };
    mode_t mask = umask(0);
    umask(mask);
    for (const OutputFile& f : files) {
        Pending p;
        std::string why;
        if (!follow_links(f.path, p.target, why)) return undo(f.path, why);
        struct stat st;
        bool exists = lstat(p.target.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) return undo(f.path, "cannot be written" + reason(errno));
        if (exists && !S_ISREG(st.st_mode)) return undo(f.path, not_regular(st) + "; nothing written");
        for (const std::string& in : inputs)
            if (exists && same_file(in, p.target)) return undo(f.path, "is also an input; nothing written");
        for (const Pending& q : pending)
            if (q.target == p.target) return undo(f.path, "is named twice as an output; nothing written");

        fs::path target(p.target);
        fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
        std::vector<fs::path> missing;
        for (fs::path d = dir; !d.empty() && !fs::exists(d); d = d.parent_path()) {
            missing.push_back(d);
            if (!d.has_parent_path() || d.parent_path() == d) break;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST)
                return undo(f.path, "cannot be written" + reason(errno));
            made.push_back(*it);
        }

        std::string temp = p.target + ".XXXXXX";
        int fd = mkstemp(temp.data());
        if (fd < 0) return undo(f.path, "cannot be written" + reason(errno));
        p.temp = temp;
        pending.push_back(p);
        // An existing file keeps its owner where the system allows, and its
        // mode; a new one gets the mode a plain create would.
        if (exists && fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Only the superuser may give a file away: it becomes ours.
        }
        bool ok = fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~mask)) == 0;
        size_t done = 0;
        while (ok && done < f.bytes.size()) {
            ssize_t n = ::write(fd, f.bytes.data() + done, f.bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                done += size_t(n);
        }
        int saved = errno;
        if (ok && fsync(fd) != 0) ok = false, saved = errno;
        if (::close(fd) != 0 && ok) ok = false, saved = errno;
        if (!ok) return undo(f.path, "cannot be written" + reason(saved));
    }
    std::set<std::string> dirs;
    for (Pending& p : pending) {
        if (std::rename(p.temp.c_str(), p.target.c_str()) != 0)
            return undo(p.target, "cannot be written" + reason(errno));
        p.temp.clear();
        fs::path target(p.target);
        dirs.insert(target.has_parent_path() ? target.parent_path().string() : std::string("."));
    }
    // The renames last once their folders are on disk too: one sync each.
    for (const std::string& d : dirs) {
        int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            ::close(dfd);
        }
    }
    return true;
}

bool write_file_atomic(const std::string& path, const Bytes& bytes, std::string& error,
                       const std::vector<std::string>& inputs) {
    std::string failed;
    return write_files_atomic({OutputFile{path, bytes}}, inputs, failed, error);
}

}  // namespace formats
