// The player's key pair, which signs every replay the player records: made
// on the first recording, kept in the player's data folder readable by the
// player alone, and never replaced when something is wrong with it (a new
// key is a new name on score boards).
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file_write.h"
#include "runtime/replay_local.h"

namespace {

// The file: a magic, the Ed25519 seed, and the public key it gives, so a
// change to either is seen as damage.
constexpr char KEY_MAGIC[8] = {'K', 'B', 'X', 'P', 'K', 'E', 'Y', '1'};
constexpr size_t KEY_FILE_BYTES = 8 + 32 + 32;

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The folders on the way, made private when made here; the key's own
// folder is made private whoever made it, since the key lives in it.
bool make_folders(const std::string& folder) {
    for (size_t at = 1; at != std::string::npos && at <= folder.size();) {
        at = folder.find('/', at + 1);
        std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return chmod(folder.c_str(), 0700) == 0;
}

std::string make_key(const std::string& path, PLAYER_KEY& key) {
    uint8_t bytes[KEY_FILE_BYTES];
    std::memcpy(bytes, KEY_MAGIC, sizeof KEY_MAGIC);
    randombytes_buf(bytes + 8, 32);
    crypto_sign_seed_keypair(key.public_key, key.secret_key, bytes + 8);
    std::memcpy(bytes + 40, key.public_key, 32);
    files::Replacement file;
    files::WriteOptions options;
    options.mode = 0600;
    bool ok = make_folders(folder_of(path)) && file.open(path, options) && file.write(bytes, sizeof bytes) &&
              file.commit();
    sodium_memzero(bytes, sizeof bytes);
    if (!ok) return path + ": the player's key cannot be written (" + std::strerror(errno) + "); nothing was recorded";
    return "";
}

}  // namespace

std::string player_key_path(const std::string& program) {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string folder;
    if (data && data[0] == '/') {
        folder = data;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return "";
        folder = std::string(home) + "/.local/share";
    }
    return folder + "/" + program + "/player.key";
}

std::string load_player_key(const std::string& path, PLAYER_KEY& key) {
    if (sodium_init() < 0) return "the signing library cannot start; nothing was recorded";
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return make_key(path, key);
    const std::string damaged = path +
                                ": the player's key is damaged; put back a copy of it, or move it away to get a new "
                                "key (a new name on score boards)";
    if (fd < 0) return errno == ELOOP ? damaged : path + ": the player's key cannot be read (" + std::strerror(errno) + ")";
    struct stat st;
    uint8_t bytes[KEY_FILE_BYTES + 1];
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ssize_t n = regular ? read(fd, bytes, sizeof bytes) : -1;
    close(fd);
    if (regular && (st.st_mode & 077))
        return path + ": the player's key can be read by others; make it private (chmod 600 '" + path +
               "'), and get a new key if others may have copied it";
    bool ok = n == ssize_t(KEY_FILE_BYTES) && std::memcmp(bytes, KEY_MAGIC, sizeof KEY_MAGIC) == 0;
    if (ok) {
        crypto_sign_seed_keypair(key.public_key, key.secret_key, bytes + 8);
        ok = std::memcmp(key.public_key, bytes + 40, 32) == 0;
    }
    sodium_memzero(bytes, sizeof bytes);
    return ok ? "" : damaged;
}
