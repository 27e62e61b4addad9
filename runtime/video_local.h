// A replay rendered to a video file, the runtime's own part: the offline
// sound mix (the voices the game started, mixed as the library's mixer does)
// and the video file the frames and the mix are encoded into. VIDEO.md
// describes both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SAMPLE;

// The video runs at the game's pace; the sound at Opus's own rate, so one
// frame is a whole number of sound frames.
constexpr int VIDEO_FPS = 25;
constexpr int MIX_RATE = 48000;
constexpr int MIX_PER_FRAME = MIX_RATE / VIDEO_FPS;
constexpr int MOST_VIDEO_SCALE = 8;

// The library's mixer over the voices the game started, run offline: each
// voice resampled by linear interpolation at its speed, scaled by its volume
// and pan, the voices summed and clipped to 16 bits.
class SOUND_MIX {
public:
    // As play_sample: volume and pan 0..255, frequency in thousandths of the
    // sample's own rate, looping from loop_start to loop_end while loop is set.
    void play(const SAMPLE* sample, int volume, int pan, int frequency, int loop);
    // Every voice playing the sample ends; nullptr ends them all.
    void stop(const SAMPLE* sample);
    // The next `count` stereo frames, interleaved left and right.
    void mix(int16_t* out, int count);
    int voices() const { return int(playing.size()); }

private:
    struct VOICE {
        const SAMPLE* sample;
        int left, right;  // gains in 1/65025 (volume times pan, each 0..255)
        uint64_t step;    // source samples per output sample, 32.32 fixed point
        uint64_t at;      // position in the source, 32.32 fixed point
        bool loop;
    };
    std::vector<VOICE> playing;
    std::vector<int32_t> sum;
};

// The container and codecs, chosen by the file's extension.
enum VIDEO_KIND : uint8_t {
    VIDEO_WEBM,      // VP9 and Opus: what browsers play
    VIDEO_MP4,       // H.264 and AAC
    VIDEO_LOSSLESS,  // Matroska with FFV1 (RGB) and FLAC, bit for bit
};
// The kind OUT's extension names (.webm, .mp4, .mkv); false for any other.
bool video_kind_of(const std::string& path, VIDEO_KIND& kind);

// A video being written: frames of 8-bit pictures with their palette, and the
// mix under them. Written to a file of its own in OUT's folder and put in
// place by finish, so OUT is a whole video or untouched.
class VIDEO_FILE {
public:
    VIDEO_FILE();
    ~VIDEO_FILE();  // an unfinished video is removed
    // Opens OUT for a picture of w x h game pixels scaled `scale` times; ""
    // or what went wrong.
    std::string open(const std::string& out, VIDEO_KIND kind, int w, int h, int scale);
    // The picture at frame `index` (0-based, at VIDEO_FPS): w x h palette
    // indices `pitch` bytes apart, and 256 RGB triples of 6 bits. `same`
    // says the picture is the previous one, which skips the conversion.
    std::string picture(int64_t index, const uint8_t* const* rows, const uint8_t* palette, bool same);
    // Sound frames that follow the previous ones, interleaved stereo.
    std::string sound(const int16_t* frames, int count);
    // Flushes both encoders, writes the trailer and puts the file in place.
    std::string finish();

private:
    struct STATE;
    std::unique_ptr<STATE> state;
};

// A still of one picture as a PNG file at `scale`, put in place whole: w x h
// palette indices row after row and 256 RGB triples of 6 bits. "" or what
// went wrong.
std::string write_poster(const std::string& path, int w, int h, int scale, const uint8_t* pixels,
                         const uint8_t* palette);
