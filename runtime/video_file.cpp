// A rendered run's video file through FFmpeg's libraries: pictures through
// the palette to RGB (and to YUV for the lossy codecs), the sound mix
// encoded beside them, one container written to a file of its own and put in
// place whole at the end.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/video_local.h"

namespace {

// One row per VIDEO_KIND, indexed by the kind itself, so the rows follow its order: webm, mp4,
// then the lossless Matroska.
struct CODECS {
    const char* format;
    const char* video;
    AVPixelFormat pixels;
    const char* audio;
    AVSampleFormat samples;
    int64_t audio_rate;  // bits per second; 0 for a lossless codec
};

const CODECS& codecs_of(VIDEO_KIND kind) {
    static const CODECS table[] = {
        // Full colour: a game pixel's colour is its own, not shared with
        // its neighbours, or thin coloured lines would blur.
        {"webm", "libvpx-vp9", AV_PIX_FMT_YUV444P, "libopus", AV_SAMPLE_FMT_S16, 32000},
        {"mp4", "libx264", AV_PIX_FMT_YUV420P, "aac", AV_SAMPLE_FMT_FLTP, 64000},
        {"matroska", "libx264rgb", AV_PIX_FMT_BGR0, "flac", AV_SAMPLE_FMT_S16, 0},
    };
    return table[kind];
}

// 6-bit components to 8, as the library widens them: 63 is full.
uint32_t widen(const uint8_t* rgb) {
    uint32_t r = rgb[0] & 63, g = rgb[1] & 63, b = rgb[2] & 63;
    // Rounded to the nearest of 0..255, with alpha full: 63 gives 255, 32 gives (8160 + 31) / 63 =
    // 130, 1 gives 4.
    return 0xFF000000u | (r * 255 + 31) / 63 << 16 | (g * 255 + 31) / 63 << 8 | (b * 255 + 31) / 63;
}

std::string av_text(int code) {
    // Zeroed so the text ends even where av_strerror writes nothing.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The encoders' settings, each chosen for speed on one core at a size a
// page can stream: the pictures are flat colours that change little.
void tune_video(AVCodecContext* c, VIDEO_KIND kind) {
    c->thread_count = 1;
    // A key frame at least every ten seconds of video.
    c->gop_size = 10 * VIDEO_FPS;
    if (kind == VIDEO_WEBM) {
        av_opt_set(c->priv_data, "deadline", "realtime", 0);
        av_opt_set_int(c->priv_data, "cpu-used", 8, 0);
        av_opt_set_int(c->priv_data, "lag-in-frames", 0, 0);
        // VP9 in its fastest mode: realtime deadline, cpu-used 8, no frames held back for
        // look-ahead and no row threads.
        av_opt_set_int(c->priv_data, "row-mt", 0, 0);
        // Constant quality: a cap on the rate blurs the maze's edges in
        // busy scenes (below 40 dB against the picture).
        av_opt_set_int(c->priv_data, "crf", 22, 0);
        // A bit rate of 0 leaves crf alone to set the quality.
        c->bit_rate = 0;
    } else if (kind == VIDEO_MP4) {
        av_opt_set(c->priv_data, "preset", "veryfast", 0);
        av_opt_set(c->priv_data, "tune", "animation", 0);
        av_opt_set_int(c->priv_data, "crf", 23, 0);
    } else {
        av_opt_set(c->priv_data, "preset", "ultrafast", 0);
        // qp 0 makes libx264rgb lossless, and with RGB pixels nothing is lost to a colour
        // conversion either.
        av_opt_set_int(c->priv_data, "qp", 0, 0);
    }
    // The lossless RGB video carries no YUV colour tags; the lossy ones are tagged as to_yuv makes
    // them, limited-range BT.601.
    if (kind == VIDEO_LOSSLESS) return;
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT470BG;
    c->color_primaries = AVCOL_PRI_BT470BG;
    c->color_trc = AVCOL_TRC_GAMMA22;
}

}  // namespace

bool video_kind_of(const std::string& path, VIDEO_KIND& kind) {
    size_t dot = path.rfind('.');
    // No dot gives an empty extension and false; the last dot wins, so "clip.mp4.webm" is a WebM;
    // on false, kind is left untouched.
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    // ASCII lower case, so "RUN.MKV" is accepted.
    for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == "webm") kind = VIDEO_WEBM;
    else if (ext == "mp4") kind = VIDEO_MP4;
    else if (ext == "mkv") kind = VIDEO_LOSSLESS;
    else return false;
    return true;
}

struct VIDEO_FILE::STATE {
    VIDEO_KIND kind = VIDEO_WEBM;
    // part is the temporary file beside out that the encoders write; out is only reached by the
    // rename in finish.
    std::string out, part;
    int w = 0, h = 0, scale = 1;
    AVFormatContext* format = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* video_stream = nullptr;
    AVStream* audio_stream = nullptr;
    AVFrame* frame = nullptr;   // what the video encoder takes
    AVFrame* sound = nullptr;   // one audio encoder frame
    AVPacket* packet = nullptr;
    std::vector<uint8_t> scaled;   // one row of palette indices at the video's width
    std::vector<int16_t> pending;  // mixed frames not yet a whole encoder frame
    // The next audio pts, counted in sample frames, since the audio time base is 1/MIX_RATE.
    int64_t sound_frames = 0;
    // header lets finish go ahead; finished stops the destructor deleting what has become out.
    bool header = false, finished = false;

    ~STATE() {
        av_packet_free(&packet);
        av_frame_free(&sound);
        av_frame_free(&frame);
        avcodec_free_context(&audio);
        avcodec_free_context(&video);
        if (format) {
            if (format->pb) avio_closep(&format->pb);
            avformat_free_context(format);
        }
        // A run that fails or is dropped before finish renames leaves no .part file behind.
        if (!finished && !part.empty()) unlink(part.c_str());
    }

    std::string drain(AVCodecContext* c, AVStream* s) {
        // Empties the encoder until it asks for more input (EAGAIN) or has flushed everything
        // (EOF).
        for (;;) {
            int r = avcodec_receive_packet(c, packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return "";
            if (r < 0) return "the encoder failed: " + av_text(r);
            // Packets come in the codec's time base; the muxer may pick its own stream time base
            // when it writes the header, hence the rescale.
            av_packet_rescale_ts(packet, c->time_base, s->time_base);
            packet->stream_index = s->index;
            if ((r = av_interleaved_write_frame(format, packet)) < 0) return "cannot be written: " + av_text(r);
        }
    }

    std::string encode(AVCodecContext* c, AVStream* s, AVFrame* f) {
        // A null frame starts the flush that finish uses for both encoders.
        int r = avcodec_send_frame(c, f);
        if (r < 0) return "the encoder failed: " + av_text(r);
        return drain(c, s);
    }

    std::string open_codec(AVCodecContext*& c, AVStream*& s, const char* name) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        if (!codec) return std::string("this FFmpeg has no ") + name + " encoder";
        c = avcodec_alloc_context3(codec);
        s = avformat_new_stream(format, nullptr);
        // packet was allocated by open before either codec; checking it here covers that
        // allocation too.
        if (!c || !s || !packet) return "out of memory";
        // Containers that want codec headers up front, not inside the stream, get them as
        // extradata.
        if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // Bit-exact mode keeps build-specific data such as version strings out of the encoded
        // output; AVFMT_FLAG_BITEXACT does the same for the container.
        c->flags |= AV_CODEC_FLAG_BITEXACT;
        return "";
    }

    std::string open_video() {
        const CODECS& k = codecs_of(kind);
        if (std::string e = open_codec(video, video_stream, k.video); !e.empty()) return e;
        // The game picture enlarged scale times in each direction, e.g. 320 by 200 at scale 3
        // gives 960 by 600.
        video->width = w * scale;
        video->height = h * scale;
        video->pix_fmt = k.pixels;
        // With a time base of one frame, a picture's pts is its index.
        video->time_base = AVRational{1, VIDEO_FPS};
        video->framerate = AVRational{VIDEO_FPS, 1};
        video->sample_aspect_ratio = AVRational{1, 1};
        tune_video(video, kind);
        AVDictionary* none = nullptr;
        int r = avcodec_open2(video, video->codec, &none);
        av_dict_free(&none);
        if (r < 0) return std::string("cannot start the ") + k.video + " encoder: " + av_text(r);
        video_stream->time_base = video->time_base;
        video_stream->avg_frame_rate = video->framerate;
        video_stream->sample_aspect_ratio = video->sample_aspect_ratio;
        // Parameters are copied after avcodec_open2, so the stream gets the extradata the encoder
        // made.
        if ((r = avcodec_parameters_from_context(video_stream->codecpar, video)) < 0) return av_text(r);
        frame = av_frame_alloc();
        if (!frame) return "out of memory";
        frame->format = video->pix_fmt;
        frame->width = video->width;
        frame->height = video->height;
        if (av_frame_get_buffer(frame, 0) < 0) return "out of memory";
        scaled.resize(size_t(video->width));
        return "";
    }

    std::string open_audio() {
        const CODECS& k = codecs_of(kind);
        if (std::string e = open_codec(audio, audio_stream, k.audio); !e.empty()) return e;
        audio->sample_rate = MIX_RATE;
        audio->sample_fmt = k.samples;
        // Two channels in the default stereo layout, matching the interleaved left-right pairs of
        // the mix.
        av_channel_layout_default(&audio->ch_layout, 2);
        audio->time_base = AVRational{1, MIX_RATE};
        // The lossless row has 0, so FLAC keeps the encoder's own setting.
        if (k.audio_rate) audio->bit_rate = k.audio_rate;
        int r = avcodec_open2(audio, audio->codec, nullptr);
        if (r < 0) return std::string("cannot start the ") + k.audio + " encoder: " + av_text(r);
        audio_stream->time_base = audio->time_base;
        if ((r = avcodec_parameters_from_context(audio_stream->codecpar, audio)) < 0) return av_text(r);
        sound = av_frame_alloc();
        if (!sound) return "out of memory";
        sound->format = audio->sample_fmt;
        sound->sample_rate = MIX_RATE;
        // An encoder with no fixed frame size gets buffers one video frame's worth of mix long.
        sound->nb_samples = audio->frame_size > 0 ? audio->frame_size : MIX_PER_FRAME;
        av_channel_layout_copy(&sound->ch_layout, &audio->ch_layout);
        if (av_frame_get_buffer(sound, 0) < 0) return "out of memory";
        return "";
    }

    // One encoder frame from the start of `pending`, `count` frames long.
    std::string encode_sound(int count) {
        // The encoder may still hold the previous buffer; this gives the frame one of its own
        // before it is filled.
        if (av_frame_make_writable(sound) < 0) return "out of memory";
        sound->nb_samples = count;
        const int16_t* in = pending.data();
        // The mp4 row's planar float: left in data[0], right in data[1], each value divided by
        // 32768, so -32768 becomes -1.0.
        if (audio->sample_fmt == AV_SAMPLE_FMT_FLTP) {
            float* l = reinterpret_cast<float*>(sound->data[0]);
            float* r = reinterpret_cast<float*>(sound->data[1]);
            for (int n = 0; n < count; ++n) {
                l[n] = float(in[2 * n]) / 32768.0f;
                r[n] = float(in[2 * n + 1]) / 32768.0f;
            }
        } else {
            // Interleaved 16-bit stereo, as the mix already holds it: 4 bytes a frame.
            std::memcpy(sound->data[0], in, size_t(count) * 4);
        }
        sound->pts = sound_frames;
        sound_frames += count;
        pending.erase(pending.begin(), pending.begin() + 2 * count);
        return encode(audio, audio_stream, sound);
    }
};

VIDEO_FILE::VIDEO_FILE() : state(std::make_unique<STATE>()) {}
VIDEO_FILE::~VIDEO_FILE() = default;

std::string VIDEO_FILE::open(const std::string& out, VIDEO_KIND kind, int w, int h, int scale) {
    STATE& s = *state;
    s.kind = kind;
    s.out = out;
    s.w = w;
    s.h = h;
    s.scale = scale;
    // Only errors are printed by FFmpeg; this setting is process-wide.
    av_log_set_level(AV_LOG_ERROR);
    // A name of our own beside OUT, made with O_EXCL: the encoder writes
    // there, and only a finished video takes OUT's name.
    size_t slash = out.rfind('/');
    std::string folder = slash == std::string::npos ? "" : out.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
    for (int attempt = 0; attempt < 100 && s.part.empty(); ++attempt) {
        // E.g. out "videos/run.webm", process 4321, first attempt: "videos/.run.webm.4321.0.part",
        // hidden beside out on the same file system.
        std::string name = folder + "." + base + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".part";
        // O_EXCL fails on a name that exists rather than reuse it, and O_NOFOLLOW refuses a
        // symbolic link in its place.
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // Only the name is kept; avio_open opens it again for writing once the streams are set
            // up.
            close(fd);
            s.part = name;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (s.part.empty()) return "cannot be written";
    const CODECS& k = codecs_of(kind);
    // The container comes from the kind's row, not from the name, which ends in .part.
    if (avformat_alloc_output_context2(&s.format, nullptr, k.format, s.part.c_str()) < 0 || !s.format)
        return "this FFmpeg cannot write " + std::string(k.format);
    s.format->flags |= AVFMT_FLAG_BITEXACT;
    s.packet = av_packet_alloc();
    // Video is created first, so it is stream 0 and the sound is stream 1.
    if (std::string e = s.open_video(); !e.empty()) return e;
    if (std::string e = s.open_audio(); !e.empty()) return e;
    if (int r = avio_open(&s.format->pb, s.part.c_str(), AVIO_FLAG_WRITE); r < 0)
        return "cannot be written: " + av_text(r);
    AVDictionary* options = nullptr;
    // A page starts playing an MP4 before it has all of it only with the
    // index at the front.
    if (kind == VIDEO_MP4) av_dict_set(&options, "movflags", "+faststart", 0);
    int r = avformat_write_header(s.format, &options);
    av_dict_free(&options);
    if (r < 0) return "cannot be written: " + av_text(r);
    s.header = true;
    return "";
}

namespace {

// A colour as the encoders' YUV takes it (BT.601, limited range, as the
// decoders turn it back), rounded.
void to_yuv(uint32_t rgb, uint8_t& y, uint8_t& u, uint8_t& v) {
    double r = (rgb >> 16) & 255, g = (rgb >> 8) & 255, b = rgb & 255;
    // At the ends, white gives Y 235 with U and V 128, and black gives Y 16 with U and V 128, the
    // limits of the range.
    y = uint8_t(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255));
    u = uint8_t(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255));
    v = uint8_t(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255));
}

}  // namespace

std::string VIDEO_FILE::picture(int64_t index, const uint8_t* const* rows, const uint8_t* palette, bool same) {
    STATE& s = *state;
    // With same set, the frame still holds the previous conversion and goes to the encoder again
    // under the new index.
    if (!same) {
        if (av_frame_make_writable(s.frame) < 0) return "out of memory";
        uint32_t colours[256];
        uint8_t y[256], u[256], v[256];
        // Each of the 256 colours is converted once per picture; every pixel after that is a table
        // lookup.
        for (int i = 0; i < 256; ++i) {
            colours[i] = widen(palette + 3 * i);
            to_yuv(colours[i], y[i], u[i], v[i]);
        }
        AVFrame* f = s.frame;
        const int k = s.scale, width = f->width, height = f->height;
        // Each video row from its game row, every game pixel k wide.
        auto row = [&](int at) -> const uint8_t* {
            const uint8_t* in = rows[at / k];
            if (k == 1) return in;
            for (int x = 0; x < width; ++x) s.scaled[size_t(x)] = in[x / k];
            return s.scaled.data();
        };
        // Rows are linesize apart, which can be more than the width.
        auto plane = [f](int p, int at) { return f->data[p] + size_t(at) * size_t(f->linesize[p]); };
        if (f->format == AV_PIX_FMT_BGR0) {
            for (int at = 0; at < height; ++at) {
                const uint8_t* in = row(at);
                uint32_t* out = reinterpret_cast<uint32_t*>(plane(0, at));
                // On a little-endian machine the 0xFFRRGGBB word lands in memory as B, G, R, then
                // the unused byte, which is BGR0.
                for (int x = 0; x < width; ++x) out[x] = colours[in[x]];
            }
        } else if (f->format == AV_PIX_FMT_YUV444P) {
            for (int at = 0; at < height; ++at) {
                const uint8_t* in = row(at);
                uint8_t *py = plane(0, at), *pu = plane(1, at), *pv = plane(2, at);
                for (int x = 0; x < width; ++x) {
                    py[x] = y[in[x]];
                    pu[x] = u[in[x]];
                    pv[x] = v[in[x]];
                }
            }
        } else {
            // 4:2:0: each colour sample the mean of the four pixels it covers.
            std::vector<uint8_t> above(static_cast<size_t>(width));
            for (int at = 0; at < height; ++at) {
                const uint8_t* in = row(at);
                uint8_t* py = plane(0, at);
                for (int x = 0; x < width; ++x) py[x] = y[in[x]];
                if (at % 2 == 0) {
                    std::memcpy(above.data(), in, size_t(width));
                    continue;
                }
                uint8_t *pu = plane(1, at / 2), *pv = plane(2, at / 2);
                for (int x = 0; x + 1 < width; x += 2) {
                    uint8_t a = above[size_t(x)], b = above[size_t(x) + 1], c = in[x], d = in[x + 1];
                    // The chroma is the rounded mean of the four pixels' own U and V: 100, 101,
                    // 101 and 102 give (404 + 2) / 4 = 101.
                    pu[x / 2] = uint8_t((u[a] + u[b] + u[c] + u[d] + 2) / 4);
                    pv[x / 2] = uint8_t((v[a] + v[b] + v[c] + v[d] + 2) / 4);
                }
            }
        }
    }
    // The pts is the index even when same, so time keeps advancing.
    s.frame->pts = index;
    return s.encode(s.video, s.video_stream, s.frame);
}

std::string VIDEO_FILE::sound(const int16_t* frames, int count) {
    STATE& s = *state;
    s.pending.insert(s.pending.end(), frames, frames + 2 * size_t(count));
    // The chunk is the encoder's fixed frame size, otherwise the length the audio frame holds.
    int size = s.sound->nb_samples;
    if (s.audio->frame_size > 0) size = s.audio->frame_size;
    // Only whole chunks are encoded: with 1024 and 2500 frames pending, two go out and 452 wait.
    while (s.pending.size() >= size_t(size) * 2)
        if (std::string e = s.encode_sound(size); !e.empty()) return e;
    return "";
}

std::string VIDEO_FILE::finish() {
    STATE& s = *state;
    // Set only by a successful open, so a failed or missing open stops here.
    if (!s.header) return "nothing was written";
    // The last sound frames, short: encoders that take any length take them
    // as they are, the others with silence after them.
    if (!s.pending.empty()) {
        int size = s.audio->frame_size > 0 ? s.audio->frame_size : int(s.pending.size() / 2);
        bool any_length = s.audio->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
        int count = int(s.pending.size() / 2);
        // Padded with zeros, that is silence, only when the codec accepts neither any length nor a
        // short last frame: 300 frames against 1024 become 1024.
        if (!any_length && count < size && !(s.audio->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
            s.pending.resize(size_t(size) * 2, 0);
            count = size;
        }
        if (std::string e = s.encode_sound(count); !e.empty()) return e;
    }
    // Both encoders are flushed with a null frame, video first, so their held-back packets reach
    // the file.
    for (auto [c, st] : {std::pair{s.video, s.video_stream}, std::pair{s.audio, s.audio_stream}})
        if (std::string e = s.encode(c, st, nullptr); !e.empty()) return e;
    // The trailer completes the container; with faststart, the MP4 index moves to the front at
    // this point.
    if (int r = av_write_trailer(s.format); r < 0) return "cannot be written: " + av_text(r);
    if (int r = avio_closep(&s.format->pb); r < 0) return "cannot be written: " + av_text(r);
    // The part file is in out's folder, so the rename replaces out in one step on the same file
    // system.
    if (std::rename(s.part.c_str(), s.out.c_str()) != 0) return "cannot be put in place";
    s.finished = true;
    return "";
}

std::string write_poster(const std::string& path, int w, int h, int scale, const uint8_t* pixels,
                         const uint8_t* palette) {
    const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!png) return "this FFmpeg has no PNG encoder";
    // The deleters free the context, frame and packet on every return below.
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> c(avcodec_alloc_context3(png),
                                                                  [](AVCodecContext* p) { avcodec_free_context(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> f(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    if (!c || !f || !packet) return "out of memory";
    // Indices and the palette as they are: the still is small and exact.
    c->width = w * scale;
    c->height = h * scale;
    c->pix_fmt = AV_PIX_FMT_PAL8;
    // Video encoders need a time base to open, even for a single still.
    c->time_base = AVRational{1, VIDEO_FPS};
    if (int r = avcodec_open2(c.get(), png, nullptr); r < 0) return "cannot start the PNG encoder: " + av_text(r);
    f->format = AV_PIX_FMT_PAL8;
    f->width = c->width;
    f->height = c->height;
    if (av_frame_get_buffer(f.get(), 0) < 0) return "out of memory";
    for (int y = 0; y < c->height; ++y) {
        // The same nearest-neighbour enlargement as the video's rows.
        const uint8_t* in = pixels + size_t(y / scale) * size_t(w);
        uint8_t* line = f->data[0] + size_t(y) * size_t(f->linesize[0]);
        for (int x = 0; x < c->width; ++x) line[x] = in[x / scale];
    }
    // PAL8's second plane is the 256-entry palette of 32-bit colours; widen's full alpha makes
    // each entry opaque.
    uint32_t* colours = reinterpret_cast<uint32_t*>(f->data[1]);
    for (int i = 0; i < 256; ++i) colours[i] = widen(palette + 3 * i);
    if (int r = avcodec_send_frame(c.get(), f.get()); r < 0) return "the PNG encoder failed: " + av_text(r);
    // One frame in and one packet out: the PNG encoder gives each picture's packet straight away.
    if (int r = avcodec_receive_packet(c.get(), packet.get()); r < 0) return "the PNG encoder failed: " + av_text(r);
    // Beside path and named by the process only: O_EXCL makes a leftover file of that name a
    // failure rather than a reuse.
    std::string part = path + "." + std::to_string(getpid()) + ".part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot be written";
    bool written = write(fd, packet->data, size_t(packet->size)) == packet->size;
    // close is checked too, since a write error may show only there.
    written = close(fd) == 0 && written;
    // Any failure removes the part file and leaves path as it was.
    if (!written || std::rename(part.c_str(), path.c_str()) != 0) {
        unlink(part.c_str());
        return "cannot be written";
    }
    return "";
}
