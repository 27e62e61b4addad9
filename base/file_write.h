// Writing a file whole. The bytes go to an unnamed file in the target's folder
// (or, where the file system cannot make one, to a short name made with
// O_EXCL and O_NOFOLLOW), are flushed, and only then take the target's place,
// so a crash, a kill or a full disk leaves the old file or the new one and
// nothing else, and no link planted beside the target is ever written
// through. Used by every writer: the record and raw files, replays and the
// content tools.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace files {

struct WriteOptions {
    // A target that is a symbolic link is written through to the file it
    // names, as editors do (the link stays); otherwise the link is replaced.
    bool through_links = false;
    // An existing target keeps its mode, and its owner where the system
    // allows; a new file gets `mode` less the umask.
    bool keep_mode = false;
    mode_t mode = 0666;
    // Folders missing on the way to the target are made at commit (and
    // only then); otherwise a missing folder fails at open.
    bool make_folders = false;
    // Waits for the disk (file and folder) before and after taking the
    // target's place.
    bool flush = true;
};

// One file on its way to its target. Abandoned (nothing left behind) unless
// committed; errno says why a step failed.
class Replacement {
public:
    Replacement() = default;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    Replacement(Replacement&& other) noexcept { *this = std::move(other); }
    Replacement& operator=(Replacement&& other) noexcept;
    ~Replacement() { abandon(); }

    // Starts the new file. False with errno.
    bool open(const std::string& target, const WriteOptions& options = {});
    // All the bytes or false with errno.
    bool write(const void* data, size_t size);
    // Waits for the disk (when asked to flush), so that a set of files can be
    // on disk before the first is committed. False with errno.
    bool sync();
    // Flushes the file and puts it in the target's place; on failure the
    // target is as it was. False with errno.
    bool commit();
    void abandon();

    // The path written, links followed when asked.
    const std::string& target() const { return target_; }
    // Whether the target existed when the file was started.
    bool replaces() const { return existed_; }

private:
    bool make_folders();
    bool link_into_place();
    void unmake_folders();

    std::string target_;  // as resolved
    std::string name_;    // its last part
    std::string folder_;  // its folder
    std::string missing_; // the folders to make under the anchor, "" for none
    int anchor_fd_ = -1;  // the folder the new file lives in until commit
    int folder_fd_ = -1;  // the target's folder, once it exists
    int fd_ = -1;
    std::string temporary_;  // its name while it has one
    int temporary_dir_ = -1; // the folder that name is in
    std::vector<std::string> made_;  // folders made by commit, outermost first
    bool existed_ = false;
    bool flush_ = true;
    bool synced_ = false;
};

// Follows a path's symbolic links to the file they lead to, which may not
// exist yet. False (errno set) for a loop or an unreadable link.
bool follow_links(const std::string& path, std::string& out);

// A name of ours that a kill left between link and rename is swept from a
// folder at the first commit into it in a run: a plain file of this user,
// named as ours, linked nowhere else, unchanged for this long. A writer keeps
// its temporary for one write, far shorter.
constexpr time_t STALE_TEMPORARY_AGE = 3600;
void sweep_stale_temporaries(int dir_fd, time_t now);

// Programs that may stop with files half written call this once: an exit,
// SIGINT, SIGTERM or SIGHUP then removes every named temporary of ours first
// (the program still dies of the signal). Unnamed ones need nothing: they go
// with the program, even on SIGKILL.
void remove_temporaries_on_exit();

// While one lives, SIGINT, SIGTERM and SIGHUP wait: a set of files taking
// their places is not cut in two.
class HoldSignals {
public:
    HoldSignals();
    ~HoldSignals();
    HoldSignals(const HoldSignals&) = delete;
    HoldSignals& operator=(const HoldSignals&) = delete;

private:
    sigset_t saved_;
};

}  // namespace files
