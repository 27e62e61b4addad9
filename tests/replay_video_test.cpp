// Replays rendered to video files: the frames decoded from the file are the
// pictures the verifying re-run matched (bit for bit in the lossless format,
// close in the browsers' one), the same replay gives the same frames, a run
// that does not verify leaves no file, and the sound track holds each effect
// where and as long as the game played it.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <xxhash.h>

#include <allegro.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "game_fixture.h"
#include "runtime/video_local.h"

namespace fs = std::filesystem;

namespace {

using PIXELS = std::vector<uint8_t>;  // RGB, w x h x 3

const std::string GOLDEN = std::string(KELBIX_SOURCE_DIR) + "/tests/replays/";

struct RESULT {
    int code;
    std::string err;
};

// The real program from `dir`, no display and no sound device; its error output.
RESULT kelbix(const std::string& dir, const std::string& args) {
    std::string err_file = dir + "/err.txt";
    std::string command = "cd '" + dir + "' && env -u DISPLAY AUDIODEV=none '" + KELBIX_GAME_DIR + "/kelbix' " +
                          args + " >/dev/null 2>'" + err_file + "'";
    int status = std::system(command.c_str());
    std::ifstream in(err_file);
    std::string err(std::istreambuf_iterator<char>(in), {});
    fs::remove(err_file);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// What a video file holds, decoded: its frame count and size, a hash over
// every frame's RGB, the frames asked for, and the sound as 16-bit stereo.
struct DECODED {
    int frames = 0, w = 0, h = 0, rate = 0;
    uint64_t hash = 0;
    std::map<int, PIXELS> kept;
    std::vector<int16_t> sound;
};

DECODED decode(const std::string& path, const std::set<int>& keep, bool sound = true) {
    DECODED d;
    AVFormatContext* f = nullptr;
    EXPECT_EQ(avformat_open_input(&f, path.c_str(), nullptr, nullptr), 0) << path;
    if (!f) return d;
    avformat_find_stream_info(f, nullptr);
    AVCodecContext* codec[2] = {nullptr, nullptr};
    int index[2] = {av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0),
                    av_find_best_stream(f, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)};
    for (int k = 0; k < 2; ++k) {
        if (index[k] < 0) continue;
        AVCodecParameters* p = f->streams[index[k]]->codecpar;
        codec[k] = avcodec_alloc_context3(avcodec_find_decoder(p->codec_id));
        avcodec_parameters_to_context(codec[k], p);
        codec[k]->thread_count = 1;
        EXPECT_EQ(avcodec_open2(codec[k], codec[k]->codec, nullptr), 0);
    }
    EXPECT_GE(index[0], 0) << "no picture in " << path;
    if (sound) {
        EXPECT_GE(index[1], 0) << "no sound in " << path;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    PIXELS rgb;
    auto take = [&](int k) {
        while (avcodec_receive_frame(codec[k], frame) == 0) {
            if (k == 1) {
                d.rate = frame->sample_rate;
                for (int n = 0; n < frame->nb_samples; ++n)
                    for (int c = 0; c < 2; ++c) {
                        float v = frame->format == AV_SAMPLE_FMT_FLTP ? reinterpret_cast<float*>(frame->data[c])[n] * 32768.0f
                                  : frame->format == AV_SAMPLE_FMT_S16 ? reinterpret_cast<int16_t*>(frame->data[0])[2 * n + c]
                                                                       : reinterpret_cast<int32_t*>(frame->data[0])[2 * n + c] / 65536.0f;
                        d.sound.push_back(int16_t(std::lround(std::fmax(-32768.0f, std::fmin(32767.0f, v)))));
                    }
                continue;
            }
            d.w = frame->width;
            d.h = frame->height;
            sws = sws_getCachedContext(sws, d.w, d.h, AVPixelFormat(frame->format), d.w, d.h, AV_PIX_FMT_RGB24,
                                       SWS_POINT | SWS_BITEXACT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
            rgb.assign(size_t(d.w) * size_t(d.h) * 3, 0);
            uint8_t* out[1] = {rgb.data()};
            int pitch[1] = {d.w * 3};
            sws_scale(sws, frame->data, frame->linesize, 0, d.h, out, pitch);
            XXH3_64bits_update(state, rgb.data(), rgb.size());
            if (keep.count(d.frames)) d.kept[d.frames] = rgb;
            ++d.frames;
        }
    };
    while (av_read_frame(f, packet) == 0) {
        for (int k = 0; k < 2; ++k)
            if (packet->stream_index == index[k] && codec[k]) {
                avcodec_send_packet(codec[k], packet);
                take(k);
            }
        av_packet_unref(packet);
    }
    for (int k = 0; k < 2; ++k)
        if (codec[k]) {
            avcodec_send_packet(codec[k], nullptr);
            take(k);
        }
    d.hash = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    for (AVCodecContext*& c : codec) avcodec_free_context(&c);
    avformat_close_input(&f);
    return d;
}

double psnr(const PIXELS& a, const PIXELS& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

// The pictures the verifying re-run matched: frames 1 and 250 and the last,
// through the palette to RGB as the library widens 6-bit colours.
class PICTURES final : public REPLAY_FRAME_SINK {
public:
    std::map<uint32_t, PIXELS> kept;
    uint32_t last = 0;
    void picture(uint32_t frame, uint32_t) override {
        last = frame;
        if (frame == 1 || frame == 250) kept[frame] = rgb();
        latest = rgb();
    }
    void frame_end(uint32_t) override {}
    PIXELS latest;

private:
    static PIXELS rgb() {
        PALETTE pal;
        get_palette(pal);
        PIXELS out;
        for (int y = 0; y < screen_buffers.back_buffer->h; ++y)
            for (int x = 0; x < screen_buffers.back_buffer->w; ++x) {
                const ::RGB& c = pal[screen_buffers.back_buffer->line[y][x]];
                for (int v : {c.r, c.g, c.b}) out.push_back(uint8_t(((v & 63) * 255 + 31) / 63));
            }
        return out;
    }
};

CPROCESS* make_main() { return new vexo_program(); }

class Videos : public CopiedGameTest {
protected:
    Videos() : CopiedGameTest("video") {}
    void SetUp() override {
        CopiedGameTest::SetUp();
        game_dir();
    }
    // Left in the folder besides what the test put there: none of a video's
    // own part files.
    std::vector<std::string> parts() {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".part") found.push_back(e.path().filename());
        return found;
    }
};

TEST_F(Videos, FramesAreTheVerifiedPictures) {
    PICTURES pictures;
    std::string message;
    reset_runtime_for_tests();
    reset_game_state();
    replay_frame_sink = &pictures;
    int code = verify_replay_file((GOLDEN + "bot.kbr").c_str(), nullptr, make_main, message);
    replay_frame_sink = nullptr;
    reset_runtime_for_tests();
    reset_game_state();
    ASSERT_EQ(code, 0) << message;
    ASSERT_EQ(pictures.kept.size(), 2u);
    const int last = int(pictures.last) - 1;
    const std::set<int> wanted{0, 249, last};
    auto expected = [&](int index) { return index == last ? pictures.latest : pictures.kept[uint32_t(index) + 1]; };

    // Lossless, twice: the same frames, each the picture itself.
    DECODED runs[2];
    for (int i = 0; i < 2; ++i) {
        std::string out = "run" + std::to_string(i) + ".mkv";
        RESULT r = kelbix(dir, "--replay '" + GOLDEN + "bot.kbr' --video " + out);
        ASSERT_EQ(r.code, 0) << r.err;
        runs[i] = decode(dir + "/" + out, wanted);
    }
    EXPECT_EQ(runs[0].frames, last + 1) << "one video frame per drawn frame";
    EXPECT_EQ(runs[0].frames, runs[1].frames);
    EXPECT_EQ(runs[0].hash, runs[1].hash) << "the same replay gave other frames";
    EXPECT_EQ(runs[0].w, 640);
    EXPECT_EQ(runs[0].h, 480);
    EXPECT_EQ(runs[0].rate, MIX_RATE);
    EXPECT_EQ(runs[0].sound.size(), size_t(pictures.last + 1) * MIX_PER_FRAME * 2)
        << "the sound lasts as long as the frames";
    for (int index : wanted) {
        SCOPED_TRACE("frame " + std::to_string(index + 1));
        ASSERT_TRUE(runs[0].kept.count(index));
        EXPECT_TRUE(runs[0].kept[index] == expected(index));
    }

    // The browsers' format: close to the pictures.
    RESULT r = kelbix(dir, "--replay '" + GOLDEN + "bot.kbr' --video run.webm");
    ASSERT_EQ(r.code, 0) << r.err;
    DECODED webm = decode(dir + "/run.webm", wanted);
    EXPECT_EQ(webm.frames, last + 1);
    for (int index : wanted) {
        SCOPED_TRACE("frame " + std::to_string(index + 1));
        ASSERT_TRUE(webm.kept.count(index));
        EXPECT_GT(psnr(webm.kept[index], expected(index)), 40.0);
    }
    EXPECT_TRUE(parts().empty());
}

// Every sound the game played in the bot's run starts in the frame it was
// played in: silence before the first, and its first sound within that frame.
TEST_F(Videos, SoundStartsInItsFrame) {
    struct FRAMES final : REPLAY_FRAME_SINK {
        std::vector<SOUND_CALL> calls;
        uint32_t first = 0;
        void picture(uint32_t, uint32_t) override {}
        void frame_end(uint32_t frame) override {
            bool played = std::any_of(calls.begin(), calls.end(), [](const SOUND_CALL& c) { return c.kind == SOUND_PLAY; });
            if (!first && played) first = frame;
        }
    } frames;
    std::string message;
    reset_runtime_for_tests();
    reset_game_state();
    devices_testing.sound_calls = &frames.calls;
    replay_frame_sink = &frames;
    int code = verify_replay_file((GOLDEN + "bot.kbr").c_str(), nullptr, make_main, message);
    replay_frame_sink = nullptr;
    devices_testing.sound_calls = nullptr;
    reset_runtime_for_tests();
    reset_game_state();
    ASSERT_EQ(code, 0) << message;
    ASSERT_GT(frames.first, 0u) << "the bot's run plays no sound";

    RESULT r = kelbix(dir, "--replay '" + GOLDEN + "bot.kbr' --video sound.mkv");
    ASSERT_EQ(r.code, 0) << r.err;
    DECODED d = decode(dir + "/sound.mkv", {});
    size_t onset = 0;
    while (onset < d.sound.size() && d.sound[onset] == 0) ++onset;
    size_t start = size_t(frames.first - 1) * MIX_PER_FRAME * 2;
    EXPECT_GE(onset, start) << "sound before the frame that played it";
    EXPECT_LT(onset, start + MIX_PER_FRAME * 2) << "the first sound later than its frame";
}

// A replay that does not verify, or a video that cannot be made, leaves no
// file: one line, exit 1; an option out of range is a usage error.
TEST_F(Videos, RefusedRunsMakeNoVideo) {
    // The bot's run with one picture hash changed at frame 300, written again
    // by the runtime's own writer.
    std::ifstream in(GOLDEN + "bot.kbr", std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    REPLAY replay;
    ASSERT_EQ(parse_replay(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), replay), "");
    REPLAY_WRITER writer;
    writer.header = replay.header;
    writer.header.frame_count = 0;
    REPLAY_READER reader(replay);
    REPLAY_FRAME f;
    std::string fault;
    for (uint32_t n = 0; reader.next(f, fault); ++n) {
        for (uint8_t s = 1; s < SOURCE_COUNT; ++s) writer.source(s, reader.state(s));
        for (const REPLAY_EVENT& e : f.events) writer.event(e);
        writer.end_frame(f.drawn, n == 300 ? f.hash ^ 1 : f.hash);
    }
    ASSERT_EQ(fault, "");
    std::vector<uint8_t> tampered = writer.file(replay.header.end);
    std::ofstream(dir + "/tampered.kbr", std::ios::binary)
        .write(reinterpret_cast<const char*>(tampered.data()), std::streamsize(tampered.size()));
    std::ofstream(dir + "/kept.webm") << "left as it is";

    struct ROW {
        const char* args;
        int code;
        const char* line;  // the first line of the error output, after "FILE: " for code 1
        const char* out;   // a file that must not be there afterwards, or must hold what it held
    };
    const ROW rows[] = {
        {"--replay tampered.kbr --video out.webm", 1, "tampered.kbr: frame 300 differs from the recording", "out.webm"},
        {"--replay tampered.kbr --video kept.webm", 1, "tampered.kbr: frame 300 differs from the recording", "kept.webm"},
        {"--replay tampered.kbr --video out.mp4 --video-poster 10", 1,
         "tampered.kbr: frame 300 differs from the recording", "out.png"},
        {"--replay BOT --video out.avi", 1, "out.avi: a video is a .webm, .mp4 or .mkv file", "out.avi"},
        {"--replay BOT --video nowhere/out.webm", 1, "nowhere/out.webm: cannot be written", "nowhere"},
        {"--replay BOT --video-scale 2", 2, "usage: kelbix", nullptr},
        {"--replay BOT --video out.webm --video-scale 9", 2, "usage: kelbix", nullptr},
        {"--replay BOT --video out.webm --video-scale x", 2, "usage: kelbix", nullptr},
        {"--replay BOT --video out.webm --video-poster 0", 2, "usage: kelbix", nullptr},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.args);
        std::string args = row.args;
        if (size_t at = args.find("BOT"); at != std::string::npos) args.replace(at, 3, "'" + GOLDEN + "bot.kbr'");
        RESULT r = kelbix(dir, args);
        EXPECT_EQ(r.code, row.code);
        std::string first = r.err.substr(0, r.err.find('\n'));
        EXPECT_EQ(first.substr(0, std::strlen(row.line)), row.line);
        if (row.code == 1) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        if (row.out && std::string(row.out) == "kept.webm") {
            std::ifstream kept(dir + "/kept.webm");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "left as it is");
        } else if (row.out) {
            EXPECT_FALSE(fs::exists(dir + "/" + row.out));
        }
        EXPECT_TRUE(parts().empty());
    }
}

// A whole run at twice the size: every game pixel 2 x 2, and the still of
// the frame asked for beside it.
TEST_F(Videos, ScaleAndPoster) {
    PICTURES pictures;
    std::string message;
    reset_runtime_for_tests();
    reset_game_state();
    replay_frame_sink = &pictures;
    int code = verify_replay_file((GOLDEN + "title.kbr").c_str(), nullptr, make_main, message);
    replay_frame_sink = nullptr;
    reset_runtime_for_tests();
    reset_game_state();
    ASSERT_EQ(code, 0) << message;

    RESULT r = kelbix(dir, "--replay '" + GOLDEN + "title.kbr' --video big.mkv --video-scale 2 --video-poster 1");
    ASSERT_EQ(r.code, 0) << r.err;
    DECODED d = decode(dir + "/big.mkv", {0});
    ASSERT_EQ(d.w, 1280);
    ASSERT_EQ(d.h, 960);
    const PIXELS& small = pictures.kept[1];
    PIXELS doubled;
    for (int y = 0; y < 960; ++y)
        for (int x = 0; x < 1280; ++x)
            for (int c = 0; c < 3; ++c) doubled.push_back(small[(size_t(y / 2) * 640 + size_t(x / 2)) * 3 + size_t(c)]);
    EXPECT_TRUE(d.kept[0] == doubled);
    DECODED still = decode(dir + "/big.png", {0}, false);
    EXPECT_TRUE(still.kept[0] == doubled) << "the still is not frame 1";
}

// A scripted scene through the mix and the lossless file: a tone at its own
// speed, one at twice it, a loop stopped, two voices at once, clipped.
TEST(SoundMix, ScriptedScene) {
    start_headless_runtime_for_tests();
    // 0.2 s of a constant level at 24 kHz, 16 bits unsigned as the library keeps them.
    auto tone = [](int level) {
        SAMPLE* s = create_sample(16, 0, 24000, 4800);
        for (int i = 0; i < 4800; ++i) static_cast<uint16_t*>(s->data)[i] = uint16_t(32768 + level);
        return s;
    };
    SAMPLE* a = tone(8000);
    SAMPLE* b = tone(30000);
    struct EVENT {
        int frame;
        SAMPLE* sample;
        int volume, frequency, loop;  // frequency 0: stop
    };
    const EVENT scene[] = {
        {3, a, 255, 1000, 0},   // 0.2 s: 5 frames
        {10, a, 255, 2000, 0},  // twice as fast: 0.1 s, 2.5 frames
        {20, a, 128, 1000, 1},  // looped at half volume until frame 40
        {30, b, 255, 1000, 0},  // over the loop: the sum clips
        {40, a, 0, 0, 0},
    };
    std::string dir = make_temp_dir("sound-scene");
    SOUND_MIX mix;
    {
        VIDEO_FILE file;
        ASSERT_EQ(file.open(dir + "/scene.mkv", VIDEO_LOSSLESS, 32, 24, 1), "");
        std::vector<uint8_t> pixels(32 * 24, 0), palette(768, 0);
        std::vector<const uint8_t*> rows;
        for (int y = 0; y < 24; ++y) rows.push_back(pixels.data() + y * 32);
        std::vector<int16_t> chunk(MIX_PER_FRAME * 2);
        for (int frame = 1; frame <= 50; ++frame) {
            for (const EVENT& e : scene)
                if (e.frame == frame) e.frequency ? mix.play(e.sample, e.volume, 128, e.frequency, e.loop) : mix.stop(e.sample);
            ASSERT_EQ(file.picture(frame - 1, rows.data(), palette.data(), frame > 1), "");
            mix.mix(chunk.data(), MIX_PER_FRAME);
            ASSERT_EQ(file.sound(chunk.data(), MIX_PER_FRAME), "");
        }
        ASSERT_EQ(file.finish(), "");
    }
    destroy_sample(a);
    destroy_sample(b);
    DECODED d = decode(dir + "/scene.mkv", {});
    ASSERT_EQ(d.frames, 50);
    // Sound frames where the left channel is not silent, as [start, end) runs.
    std::vector<std::pair<size_t, size_t>> spans;
    for (size_t n = 0; n < d.sound.size() / 2; ++n) {
        bool on = d.sound[2 * n] != 0;
        if (on && (spans.empty() || spans.back().second != n)) spans.push_back({n, n + 1});
        else if (on) spans.back().second = n + 1;
    }
    auto at = [](int frame) { return size_t(frame - 1) * MIX_PER_FRAME; };
    ASSERT_EQ(spans.size(), 3u) << "a tone, a faster tone, and the loop with a tone over it";
    EXPECT_EQ(spans[0].first, at(3));
    EXPECT_NEAR(double(spans[0].second - spans[0].first), 0.2 * MIX_RATE, 2);
    EXPECT_EQ(spans[1].first, at(10));
    EXPECT_NEAR(double(spans[1].second - spans[1].first), 0.1 * MIX_RATE, 2);
    EXPECT_EQ(spans[2].first, at(20));
    EXPECT_EQ(spans[2].second, at(40)) << "the loop stops in the frame that stopped it";
    // Levels: full, half volume, and the clipped sum.
    EXPECT_NEAR(d.sound[2 * (at(4))], 8000, 2);
    EXPECT_NEAR(d.sound[2 * (at(25))], 8000 * 128 / 255, 2);
    EXPECT_EQ(d.sound[2 * (at(31))], 32767);
    EXPECT_EQ(d.sound[2 * (at(31)) + 1], 32767) << "centred: both sides alike";
}

}  // namespace
