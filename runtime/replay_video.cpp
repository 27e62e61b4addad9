// A replay rendered to a video while it is verified: the player hands over
// each picture whose hash matched and each frame's end, the sound system
// each voice the game starts or stops; the pictures go through the palette
// into the video, the voices through the offline mix into its sound track.
#include <allegro.h>

#include <cstring>

#include "devices/devices_local.h"
#include "runtime/replay_local.h"
#include "runtime/video_local.h"
#include "screen/screen_local.h"

namespace {

class VIDEO_RENDER final : public REPLAY_FRAME_SINK {
public:
    VIDEO_RENDER(std::string out, VIDEO_KIND kind, int scale, uint32_t poster_frame)
        : out(std::move(out)), kind(kind), scale(scale), poster_frame(poster_frame) {}

    // Frame n's picture is the video's frame n - 1: frame 0 never draws.
    void picture(uint32_t frame, uint32_t hash) override {
        if (!fault.empty() || frame == 0) return;
        BITMAP* b = screen_buffers.back_buffer;
        if (!b || bitmap_color_depth(b) != 8) {
            fault = "frame " + std::to_string(frame) + ": a video is made of 8-bit pictures";
            return;
        }
        if (!opened) {
            opened = true;
            w = b->w;
            h = b->h;
            if (!(fault = file.open(out, kind, w, h, scale)).empty()) return;
            if (!early.empty()) fault = file.sound(early.data(), int(early.size() / 2));
            early.clear();
        } else if (b->w != w || b->h != h) {
            fault = "frame " + std::to_string(frame) + ": the picture changed size";
        }
        if (!fault.empty()) return;
        PALETTE pal;
        get_palette(pal);
        uint8_t colours[256 * 3];
        for (int i = 0; i < 256; ++i) {
            colours[3 * i] = pal[i].r;
            colours[3 * i + 1] = pal[i].g;
            colours[3 * i + 2] = pal[i].b;
        }
        // The hash covers the pixels and the palette: the same hash as the
        // frame before is the same picture, and its conversion is skipped.
        bool same = last_frame + 1 == frame && last_hash == hash;
        fault = file.picture(int64_t(frame) - 1, b->line, colours, same);
        if (poster_frame && (frame == poster_frame || poster.empty())) keep_poster(b, colours);
        last_frame = frame;
        last_hash = hash;
    }

    // The sound of frame n (n >= 1) from the voices as they stand at its end.
    void frame_end(uint32_t frame) override {
        if (!fault.empty() || frame == 0) return;
        chunk.resize(size_t(MIX_PER_FRAME) * 2);
        mix.mix(chunk.data(), MIX_PER_FRAME);
        if (opened) fault = file.sound(chunk.data(), MIX_PER_FRAME);
        else early.insert(early.end(), chunk.begin(), chunk.end());
    }

    std::string finish() {
        if (!fault.empty()) return fault;
        if (!opened) return "no picture was drawn";
        // Before the video: a video in place always has its still beside it.
        if (poster_frame) {
            if (std::string e = write_poster(poster_path(), w, h, scale, poster.data(), poster_palette); !e.empty())
                return poster_path() + ": " + e;
        }
        return file.finish();
    }

    // OUT with its extension replaced by .png.
    std::string poster_path() const {
        size_t dot = out.rfind('.');
        return out.substr(0, dot) + ".png";
    }

    SOUND_MIX mix;

private:
    // The still: the picture of the poster frame, or the first one until the
    // run reaches it (a frame past the end keeps the last picture drawn then).
    void keep_poster(BITMAP* b, const uint8_t* colours) {
        poster.resize(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y) std::memcpy(poster.data() + size_t(y) * size_t(w), b->line[y], size_t(w));
        std::memcpy(poster_palette, colours, sizeof poster_palette);
    }

    std::string out;
    VIDEO_KIND kind;
    int scale;
    VIDEO_FILE file;
    std::string fault;
    bool opened = false;
    int w = 0, h = 0;
    uint32_t last_frame = 0, last_hash = 0;
    uint32_t poster_frame;
    std::vector<uint8_t> poster;
    uint8_t poster_palette[256 * 3] = {};
    std::vector<int16_t> chunk, early;
};

// The render the sound hooks feed while it runs.
VIDEO_RENDER* rendering = nullptr;

void mix_play(const SAMPLE* sample, int volume, int pan, int frequency, int loop) {
    rendering->mix.play(sample, volume, pan, frequency, loop);
}
void mix_stop(const SAMPLE* sample) { rendering->mix.stop(sample); }

}  // namespace

int render_replay_video(const char* path, const char* maker, CPROCESS* (*create_main)(), const char* out, int scale,
                        uint32_t poster_frame, std::string& message, REPLAY_OUTCOME* outcome) {
    VIDEO_KIND kind;
    if (!video_kind_of(out, kind)) {
        message = std::string(out) + ": a video is a .webm, .mp4 or .mkv file";
        return 1;
    }
    VIDEO_RENDER render(out, kind, scale, poster_frame);
    rendering = &render;
    replay_frame_sink = &render;
    sound_play_hook = mix_play;
    sound_stop_hook = mix_stop;
    int code = verify_replay_file(path, maker, create_main, message, outcome);
    sound_play_hook = nullptr;
    sound_stop_hook = nullptr;
    replay_frame_sink = nullptr;
    rendering = nullptr;
    if (code) return code;
    if (std::string fault = render.finish(); !fault.empty()) {
        message = std::string(out) + ": " + fault;
        return 1;
    }
    return 0;
}
