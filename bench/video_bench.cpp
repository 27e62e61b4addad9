// Render speed and size of replay videos: a 10-minute bot game (recorded by
// kelbix_long_replay) rendered by the real program in each format, one core
// each. Prints, per format, the speed in multiples of real time (by CPU time
// and by wall time) and the bytes per minute of play; verification alone
// first, for what the video adds to it.
//
//   video_bench [REPLAY.kbr]     (default: records a 10-minute game first)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct RUN {
    int code = -1;
    double cpu = 0, wall = 0;
};

// The program with its arguments, from the game's folder, without a display.
RUN run(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
    RUN r;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(KELBIX_GAME_DIR) != 0) _exit(127);
        unsetenv("DISPLAY");
        setenv("AUDIODEV", "none", 1);
        if (!std::freopen(output.c_str(), "w", stdout)) _exit(127);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage use {};
    if (pid > 0 && wait4(pid, &status, 0, &use) == pid) {
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.cpu = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    }
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path folder = fs::temp_directory_path() / ("kelbix-video-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::string replay = argc > 1 ? fs::absolute(argv[1]).string() : (folder / "long.kbr").string();
    if (argc <= 1 && run({KELBIX_LONG_REPLAY, replay, "10"}).code != 0) {
        std::fprintf(stderr, "video_bench: the 10-minute game could not be recorded\n");
        return 1;
    }
    const std::string program = std::string(KELBIX_GAME_DIR) + "/kelbix";
    std::string said = (folder / "verify.txt").string();
    RUN verify = run({program, "--replay", replay, "--verify"}, said);
    if (verify.code != 0) {
        std::fprintf(stderr, "video_bench: %s does not verify\n", replay.c_str());
        return 1;
    }
    // The run's length from the frames verification says match, at 25 a second.
    std::FILE* f = std::fopen(said.c_str(), "r");
    char line[8192] = {};
    bool read = f && std::fgets(line, sizeof line, f);
    if (f) std::fclose(f);
    std::string text = read ? line : "";
    size_t at = text.rfind(": ");
    double frames = at == std::string::npos ? 0 : std::atof(text.c_str() + at + 2);
    if (frames <= 0) {
        std::fprintf(stderr, "video_bench: verification said no frame count\n");
        return 1;
    }
    double seconds = frames / 25.0;
    std::printf("%s: %.0f frames, %.1f minutes of play\n", replay.c_str(), frames, seconds / 60);
    std::printf("%-8s %12s %12s %14s\n", "format", "x real (CPU)", "x real (wall)", "bytes/minute");
    std::printf("%-8s %12.1f %12.1f %14s\n", "verify", seconds / verify.cpu, seconds / verify.wall, "-");
    int failed = 0;
    for (const char* ext : {"webm", "mp4"}) {
        std::string out = (folder / (std::string("run.") + ext)).string();
        RUN r = run({program, "--replay", replay, "--video", out});
        if (r.code != 0) {
            std::printf("%-8s failed (exit %d)\n", ext, r.code);
            ++failed;
            continue;
        }
        double per_minute = double(fs::file_size(out)) / (seconds / 60);
        std::printf("%-8s %12.1f %12.1f %14.0f\n", ext, seconds / r.cpu, seconds / r.wall, per_minute);
    }
    fs::remove_all(folder);
    return failed ? 1 : 0;
}
