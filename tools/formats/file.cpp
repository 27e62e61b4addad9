#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_write.h"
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

Outputs::Outputs(std::vector<std::string> inputs) : inputs_(std::move(inputs)) {}

bool Outputs::start(const std::string& path, std::string& error) {
    current_ = path;
    std::string target;
    if (!files::follow_links(path, target)) {
        error = "cannot follow its link" + reason(errno);
        return false;
    }
    struct stat st;
    bool exists = lstat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        error = "cannot be written" + reason(errno);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        error = not_regular(st) + "; nothing written";
        return false;
    }
    for (const std::string& in : inputs_)
        if (exists && same_file(in, target)) {
            error = "is also an input; nothing written";
            return false;
        }
    for (const auto& f : files_)
        if (f.target() == target) {
            error = "is named twice as an output; nothing written";
            return false;
        }
    files::WriteOptions options;
    options.keep_mode = true;
    options.make_folders = true;
    files::Replacement& file = files_.emplace_back();
    if (!file.open(target, options)) {
        error = "cannot be written" + reason(errno);
        files_.pop_back();
        return false;
    }
    return true;
}

bool Outputs::write(const uint8_t* data, size_t size, std::string& error) {
    if (files_.empty() || !files_.back().write(data, size)) {
        error = "cannot be written" + reason(files_.empty() ? EBADF : errno);
        return false;
    }
    return true;
}

bool Outputs::commit(std::string& failed, std::string& error) {
    // Every file is whole on disk before the first takes its place, and a
    // signal waits until the last has: the set is not cut in two.
    for (files::Replacement& f : files_)
        if (!f.sync()) {
            failed = f.target();
            error = "cannot be written" + reason(errno);
            files_.clear();
            return false;
        }
    files::HoldSignals hold;
    for (files::Replacement& f : files_)
        if (!f.commit()) {
            failed = f.target();
            error = "cannot be written" + reason(errno);
            files_.clear();
            return false;
        }
    files_.clear();
    return true;
}

bool write_files_atomic(const std::vector<OutputFile>& files, const std::vector<std::string>& inputs,
                        std::string& failed, std::string& error) {
    Outputs out(inputs);
    for (const OutputFile& f : files)
        if (!out.add(f.path, f.bytes, error)) {
            failed = f.path;
            return false;
        }
    return out.commit(failed, error);
}

bool write_file_atomic(const std::string& path, const Bytes& bytes, std::string& error,
                       const std::vector<std::string>& inputs) {
    std::string failed;
    return write_files_atomic({OutputFile{path, bytes}}, inputs, failed, error);
}

}  // namespace formats
