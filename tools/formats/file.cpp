#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "formats.h"

namespace formats {

bool read_file(const std::string& path, Bytes& out, std::string& error) {
    out.clear();
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        error = "is a folder, not a file";
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = std::string("cannot open (") + std::strerror(errno) + ")";
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        error = "cannot be read";
        return false;
    }
    return true;
}

bool write_file_atomic(const std::string& path, const Bytes& bytes, std::string& error) {
    namespace fs = std::filesystem;
    fs::path target(path);
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = std::string("cannot be written (") + std::strerror(errno) + ")";
        return false;
    }
    // mkstemp makes the file private; give it the mode a plain create would.
    mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    int saved = errno;
    ok = ok && fsync(fd) == 0;
    if (!ok) saved = errno;
    if (::close(fd) != 0 && ok) ok = false, saved = errno;
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false, saved = errno;
    if (ok) {
        // The rename itself lasts once the folder is on disk too.
        std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (dfd >= 0) {
            fsync(dfd);
            ::close(dfd);
        }
    }
    if (!ok) {
        ::unlink(temp.c_str());
        error = std::string("cannot be written (") + std::strerror(saved) + ")";
        return false;
    }
    return true;
}

}  // namespace formats
