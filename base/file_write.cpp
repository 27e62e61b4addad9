// Writing a file whole: an unnamed file linked into place, or a short name of
// our own renamed over the target; the names a signal must take away.
#include "base/file_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace files {

namespace {

// ---------------------------------------------------------------------------
// Named temporaries, for the signal handler. Changed only while the signals
// are held, so the handler never sees the list half changed.

struct Named {
    int dir;
    char name[24];
};
std::vector<Named> named;

void remember(int dir, const std::string& name) {
    Named n{dir, {}};
    std::snprintf(n.name, sizeof n.name, "%s", name.c_str());
    named.push_back(n);
}

void forget(int dir, const std::string& name) {
    for (size_t i = 0; i < named.size(); ++i)
        if (named[i].dir == dir && name == named[i].name) {
            named.erase(named.begin() + long(i));
            return;
        }
}

void remove_named() {
    for (size_t i = named.size(); i-- > 0;) unlinkat(named[i].dir, named[i].name, 0);
}

void remove_and_die(int sig) {
    int saved = errno;
    remove_named();
    signal(sig, SIG_DFL);
    // Pending until the handler returns: the program then ends by the signal,
    // as its caller expects (128 + n in a shell).
    raise(sig);
    errno = saved;
}

// Short and of fixed length, so that it never limits the target's name.
std::string temporary_name() {
    static const char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz012345";
    static unsigned counter = 0;
    uint8_t r[8];
    if (getrandom(r, sizeof r, GRND_NONBLOCK) != ssize_t(sizeof r)) {
        uint64_t v = uint64_t(getpid()) * 2654435761u ^ uint64_t(time(nullptr)) ^ (uint64_t(++counter) << 32);
        std::memcpy(r, &v, sizeof r);
    }
    std::string name = ".vexo-";
    for (uint8_t b : r) name += ALPHABET[b & 31];
    return name;
}

bool our_temporary_name(const char* name) {
    if (std::strncmp(name, ".vexo-", 6) != 0 || std::strlen(name) != 6 + 8) return false;
    for (const char* c = name + 6; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '5'))) return false;
    return true;
}

bool named_now(const char* name) {
    for (const Named& n : named)
        if (std::strcmp(n.name, name) == 0) return true;
    return false;
}

// Folders swept in this run, by device and inode: one look at each is enough,
// as what a kill left there is found at the first write after it.
std::mutex sweep_lock;
std::vector<std::pair<dev_t, ino_t>> swept;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Signals

void remove_temporaries_on_exit() {
    std::atexit(remove_named);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        sigaction(s, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;  // started to ignore it (nohup): stays so
        struct sigaction sa {};
        sa.sa_handler = remove_and_die;
        sigfillset(&sa.sa_mask);
        sigaction(s, &sa, nullptr);
    }
}

HoldSignals::HoldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &saved_);
}

HoldSignals::~HoldSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

// ---------------------------------------------------------------------------
// Stale temporaries

void sweep_stale_temporaries(int dir_fd, time_t now) {
    struct stat dir_st;
    if (fstat(dir_fd, &dir_st) != 0) return;
    {
        std::lock_guard<std::mutex> lock(sweep_lock);
        for (const auto& s : swept)
            if (s.first == dir_st.st_dev && s.second == dir_st.st_ino) return;
        swept.emplace_back(dir_st.st_dev, dir_st.st_ino);
    }
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    while (const dirent* e = readdir(d)) {
        if (!our_temporary_name(e->d_name)) continue;
        struct stat st;
        // Ours only: a plain file of this user that nothing else links to,
        // untouched for long enough that no writer still has it in hand.
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            st.st_nlink != 1 || now - st.st_mtime < STALE_TEMPORARY_AGE)
            continue;
        HoldSignals hold;
        if (!named_now(e->d_name)) unlinkat(fd, e->d_name, 0);
    }
    closedir(d);
}

// ---------------------------------------------------------------------------
// Links

bool follow_links(const std::string& path, std::string& out) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = p;
            return true;
        }
        char to[PATH_MAX];
        ssize_t n = readlink(p.c_str(), to, sizeof to);
        if (n < 0) return false;
        if (size_t(n) >= sizeof to) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string next(to, size_t(n));
        size_t slash = p.find_last_of('/');
        if (next[0] != '/' && slash != std::string::npos) next = p.substr(0, slash + 1) + next;
        p = next;
    }
    errno = ELOOP;
    return false;
}

// ---------------------------------------------------------------------------
// Replacement

Replacement& Replacement::operator=(Replacement&& o) noexcept {
    if (this == &o) return *this;
    abandon();
    target_ = std::move(o.target_);
    name_ = std::move(o.name_);
    folder_ = std::move(o.folder_);
    missing_ = std::move(o.missing_);
    temporary_ = std::move(o.temporary_);
    made_ = std::move(o.made_);
    anchor_fd_ = o.anchor_fd_;
    folder_fd_ = o.folder_fd_;
    fd_ = o.fd_;
    temporary_dir_ = o.temporary_dir_;
    existed_ = o.existed_;
    flush_ = o.flush_;
    synced_ = o.synced_;
    o.anchor_fd_ = o.folder_fd_ = o.fd_ = o.temporary_dir_ = -1;
    o.temporary_.clear();
    o.made_.clear();
    return *this;
}

bool Replacement::open(const std::string& target, const WriteOptions& options) {
    abandon();
    flush_ = options.flush;
    std::string path = target;
    if (options.through_links && !follow_links(target, path)) return false;
    size_t slash = path.find_last_of('/');
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    target_ = path;
    if (name_.empty() || name_ == "." || name_ == "..") {
        errno = EISDIR;
        return false;
    }

    // The nearest folder that exists holds the new file until commit, so a
    // file abandoned leaves no folder behind either.
    std::string anchor = folder_;
    missing_.clear();
    for (;;) {
        anchor_fd_ = ::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (anchor_fd_ >= 0) break;
        if (errno != ENOENT || !options.make_folders || anchor == "." || anchor == "/") return false;
        size_t cut = anchor.find_last_of('/');
        std::string part = cut == std::string::npos ? anchor : anchor.substr(cut + 1);
        if (!part.empty()) missing_ = missing_.empty() ? part : part + "/" + missing_;
        anchor = cut == std::string::npos ? "." : cut == 0 ? "/" : anchor.substr(0, cut);
    }

    struct stat st;
    existed_ = missing_.empty() && fstatat(anchor_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool keep = existed_ && options.keep_mode && S_ISREG(st.st_mode);
    mode_t create_mode = keep ? 0600 : options.mode;

    int saved = 0;
    {
        HoldSignals hold;
        fd_ = openat(anchor_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode);
        if (fd_ >= 0) {
            // Linked into place through /proc; without it, a name of our own.
            char proc[40];
            std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
            if (access(proc, F_OK) != 0) close_fd(fd_);
        }
        for (int tries = 0; fd_ < 0 && tries < 100; ++tries) {
            std::string name = temporary_name();
            fd_ = openat(anchor_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                         create_mode);
            if (fd_ >= 0) {
                temporary_ = name;
                temporary_dir_ = anchor_fd_;
                remember(anchor_fd_, name);
            } else if (errno != EEXIST) {
                break;
            }
        }
        saved = errno;
    }
    if (fd_ < 0) {
        abandon();
        errno = saved;
        return false;
    }
    if (keep) {
        if (fchown(fd_, st.st_uid, st.st_gid) != 0) {
            // Only the superuser may give a file away: it stays ours.
        }
        if (fchmod(fd_, st.st_mode & 07777) != 0) {
            saved = errno;
            abandon();
            errno = saved;
            return false;
        }
    }
    return true;
}

bool Replacement::write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool Replacement::make_folders() {
    if (missing_.empty()) {
        folder_fd_ = anchor_fd_;
        return true;
    }
    for (size_t at = 0; at != std::string::npos;) {
        at = missing_.find('/', at + 1);
        std::string part = missing_.substr(0, at);
        if (mkdirat(anchor_fd_, part.c_str(), 0777) == 0)
            made_.push_back(part);
        else if (errno != EEXIST)
            return false;
    }
    folder_fd_ = openat(anchor_fd_, missing_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return folder_fd_ >= 0;
}

void Replacement::unmake_folders() {
    for (size_t i = made_.size(); i-- > 0;) unlinkat(anchor_fd_, made_[i].c_str(), AT_REMOVEDIR);
    made_.clear();
}

bool Replacement::link_into_place() {
    if (temporary_.empty()) {
        char proc[40];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
        // A new target: linked straight in, never over anything.
        if (linkat(AT_FDCWD, proc, folder_fd_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) return false;
        // An existing one is replaced by a rename from a name of our own.
        for (int tries = 0; temporary_.empty(); ++tries) {
            std::string name = temporary_name();
            remember(folder_fd_, name);
            if (linkat(AT_FDCWD, proc, folder_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temporary_ = name;
                temporary_dir_ = folder_fd_;
                break;
            }
            int e = errno;
            forget(folder_fd_, name);
            if (e != EEXIST || tries == 100) {
                errno = e;
                return false;
            }
        }
    }
    if (renameat(temporary_dir_, temporary_.c_str(), folder_fd_, name_.c_str()) != 0) return false;
    forget(temporary_dir_, temporary_);
    temporary_.clear();
    return true;
}

bool Replacement::sync() {
    if (!flush_ || synced_) return true;
    if (fsync(fd_) != 0) return false;
    synced_ = true;
    return true;
}

bool Replacement::commit() {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    auto fail = [&] {
        int e = errno;
        {
            HoldSignals hold;
            if (!temporary_.empty()) {
                unlinkat(temporary_dir_, temporary_.c_str(), 0);
                forget(temporary_dir_, temporary_);
                temporary_.clear();
            }
            if (folder_fd_ >= 0 && folder_fd_ != anchor_fd_) close_fd(folder_fd_);
            folder_fd_ = -1;
            unmake_folders();
        }
        abandon();
        errno = e;
        return false;
    };
    if (!sync()) return fail();
    {
        // Between a name of ours and the rename nothing may stop us.
        HoldSignals hold;
        if (!make_folders() || !link_into_place()) return fail();
    }
    if (flush_) {
        // The new entry lasts once its folder is on disk too.
        fsync(folder_fd_);
        if (!made_.empty()) fsync(anchor_fd_);
    }
    sweep_stale_temporaries(folder_fd_, time(nullptr));
    made_.clear();
    abandon();
    return true;
}

// Keeps errno: a caller's failure still says why.
void Replacement::abandon() {
    int saved = errno;
    if (!temporary_.empty()) {
        HoldSignals hold;
        unlinkat(temporary_dir_, temporary_.c_str(), 0);
        forget(temporary_dir_, temporary_);
        temporary_.clear();
    }
    if (folder_fd_ != anchor_fd_) close_fd(folder_fd_);
    folder_fd_ = -1;
    close_fd(fd_);
    close_fd(anchor_fd_);
    temporary_dir_ = -1;
    made_.clear();
    existed_ = false;
    synced_ = false;
    errno = saved;
}

}  // namespace files
