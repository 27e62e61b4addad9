// A rendered run's video file through FFmpeg's libraries: pictures through
// the palette to RGB (and to YUV for the lossy codecs), the sound mix
// encoded beside them, one container written to a file of its own and put in
// place whole at the end.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/video_local.h"

namespace {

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
        {"webm", "libvpx-vp9", AV_PIX_FMT_YUV420P, "libopus", AV_SAMPLE_FMT_S16, 48000},
        {"mp4", "libx264", AV_PIX_FMT_YUV420P, "aac", AV_SAMPLE_FMT_FLTP, 64000},
        {"matroska", "ffv1", AV_PIX_FMT_0RGB32, "flac", AV_SAMPLE_FMT_S16, 0},
    };
    return table[kind];
}

// 6-bit components to 8, as the library widens them: 63 is full.
uint32_t widen(const uint8_t* rgb) {
    uint32_t r = rgb[0] & 63, g = rgb[1] & 63, b = rgb[2] & 63;
    return 0xFF000000u | (r * 255 + 31) / 63 << 16 | (g * 255 + 31) / 63 << 8 | (b * 255 + 31) / 63;
}

std::string av_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The encoders' settings, each chosen for speed on one core at a size a
// page can stream: the pictures are flat colours that change little.
void tune_video(AVCodecContext* c, VIDEO_KIND kind) {
    c->thread_count = 1;
    c->gop_size = 10 * VIDEO_FPS;
    if (kind == VIDEO_WEBM) {
        av_opt_set(c->priv_data, "deadline", "realtime", 0);
        av_opt_set_int(c->priv_data, "cpu-used", 8, 0);
        av_opt_set_int(c->priv_data, "lag-in-frames", 0, 0);
        av_opt_set_int(c->priv_data, "row-mt", 0, 0);
        av_opt_set_int(c->priv_data, "crf", 30, 0);
        c->bit_rate = 400000;
    } else if (kind == VIDEO_MP4) {
        av_opt_set(c->priv_data, "preset", "veryfast", 0);
        av_opt_set(c->priv_data, "tune", "animation", 0);
        av_opt_set_int(c->priv_data, "crf", 23, 0);
    } else {
        av_opt_set_int(c->priv_data, "slices", 4, 0);
    }
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT470BG;
    c->color_primaries = AVCOL_PRI_BT470BG;
    c->color_trc = AVCOL_TRC_GAMMA22;
}

}  // namespace

bool video_kind_of(const std::string& path, VIDEO_KIND& kind) {
    size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == "webm") kind = VIDEO_WEBM;
    else if (ext == "mp4") kind = VIDEO_MP4;
    else if (ext == "mkv") kind = VIDEO_LOSSLESS;
    else return false;
    return true;
}

struct VIDEO_FILE::STATE {
    VIDEO_KIND kind = VIDEO_WEBM;
    std::string out, part;
    int w = 0, h = 0, scale = 1;
    AVFormatContext* format = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* video_stream = nullptr;
    AVStream* audio_stream = nullptr;
    AVFrame* rgb = nullptr;     // the scaled picture
    AVFrame* frame = nullptr;   // what the video encoder takes
    AVFrame* sound = nullptr;   // one audio encoder frame
    AVPacket* packet = nullptr;
    SwsContext* convert = nullptr;
    std::vector<int16_t> pending;  // mixed frames not yet a whole encoder frame
    int64_t sound_frames = 0;
    bool header = false, finished = false;

    ~STATE() {
        sws_freeContext(convert);
        av_packet_free(&packet);
        av_frame_free(&sound);
        av_frame_free(&frame);
        av_frame_free(&rgb);
        avcodec_free_context(&audio);
        avcodec_free_context(&video);
        if (format) {
            if (format->pb) avio_closep(&format->pb);
            avformat_free_context(format);
        }
        if (!finished && !part.empty()) unlink(part.c_str());
    }

    std::string drain(AVCodecContext* c, AVStream* s) {
        for (;;) {
            int r = avcodec_receive_packet(c, packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return "";
            if (r < 0) return "the encoder failed: " + av_text(r);
            av_packet_rescale_ts(packet, c->time_base, s->time_base);
            packet->stream_index = s->index;
            if ((r = av_interleaved_write_frame(format, packet)) < 0) return "cannot be written: " + av_text(r);
        }
    }

    std::string encode(AVCodecContext* c, AVStream* s, AVFrame* f) {
        int r = avcodec_send_frame(c, f);
        if (r < 0) return "the encoder failed: " + av_text(r);
        return drain(c, s);
    }

    std::string open_codec(AVCodecContext*& c, AVStream*& s, const char* name) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        if (!codec) return std::string("this FFmpeg has no ") + name + " encoder";
        c = avcodec_alloc_context3(codec);
        s = avformat_new_stream(format, nullptr);
        if (!c || !s || !packet) return "out of memory";
        if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        c->flags |= AV_CODEC_FLAG_BITEXACT;
        return "";
    }

    std::string open_video() {
        const CODECS& k = codecs_of(kind);
        if (std::string e = open_codec(video, video_stream, k.video); !e.empty()) return e;
        video->width = w * scale;
        video->height = h * scale;
        video->pix_fmt = k.pixels;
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
        if ((r = avcodec_parameters_from_context(video_stream->codecpar, video)) < 0) return av_text(r);
        rgb = av_frame_alloc();
        frame = kind == VIDEO_LOSSLESS ? rgb : av_frame_alloc();
        if (!rgb || !frame) return "out of memory";
        rgb->format = AV_PIX_FMT_0RGB32;
        rgb->width = video->width;
        rgb->height = video->height;
        if (av_frame_get_buffer(rgb, 0) < 0) return "out of memory";
        if (frame != rgb) {
            frame->format = video->pix_fmt;
            frame->width = video->width;
            frame->height = video->height;
            if (av_frame_get_buffer(frame, 0) < 0) return "out of memory";
            convert = sws_getContext(video->width, video->height, AV_PIX_FMT_0RGB32, video->width, video->height,
                                     video->pix_fmt, SWS_POINT | SWS_BITEXACT | SWS_ACCURATE_RND, nullptr, nullptr,
                                     nullptr);
            if (!convert) return "cannot convert the pictures to YUV";
        }
        return "";
    }

    std::string open_audio() {
        const CODECS& k = codecs_of(kind);
        if (std::string e = open_codec(audio, audio_stream, k.audio); !e.empty()) return e;
        audio->sample_rate = MIX_RATE;
        audio->sample_fmt = k.samples;
        av_channel_layout_default(&audio->ch_layout, 2);
        audio->time_base = AVRational{1, MIX_RATE};
        if (k.audio_rate) audio->bit_rate = k.audio_rate;
        int r = avcodec_open2(audio, audio->codec, nullptr);
        if (r < 0) return std::string("cannot start the ") + k.audio + " encoder: " + av_text(r);
        audio_stream->time_base = audio->time_base;
        if ((r = avcodec_parameters_from_context(audio_stream->codecpar, audio)) < 0) return av_text(r);
        sound = av_frame_alloc();
        if (!sound) return "out of memory";
        sound->format = audio->sample_fmt;
        sound->sample_rate = MIX_RATE;
        sound->nb_samples = audio->frame_size > 0 ? audio->frame_size : MIX_PER_FRAME;
        av_channel_layout_copy(&sound->ch_layout, &audio->ch_layout);
        if (av_frame_get_buffer(sound, 0) < 0) return "out of memory";
        return "";
    }

    // One encoder frame from the start of `pending`, `count` frames long.
    std::string encode_sound(int count) {
        if (av_frame_make_writable(sound) < 0) return "out of memory";
        sound->nb_samples = count;
        const int16_t* in = pending.data();
        if (audio->sample_fmt == AV_SAMPLE_FMT_FLTP) {
            float* l = reinterpret_cast<float*>(sound->data[0]);
            float* r = reinterpret_cast<float*>(sound->data[1]);
            for (int n = 0; n < count; ++n) {
                l[n] = float(in[2 * n]) / 32768.0f;
                r[n] = float(in[2 * n + 1]) / 32768.0f;
            }
        } else {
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
    av_log_set_level(AV_LOG_ERROR);
    // A name of our own beside OUT, made with O_EXCL: the encoder writes
    // there, and only a finished video takes OUT's name.
    size_t slash = out.rfind('/');
    std::string folder = slash == std::string::npos ? "" : out.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
    for (int attempt = 0; attempt < 100 && s.part.empty(); ++attempt) {
        std::string name = folder + "." + base + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".part";
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            s.part = name;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (s.part.empty()) return "cannot be written";
    const CODECS& k = codecs_of(kind);
    if (avformat_alloc_output_context2(&s.format, nullptr, k.format, s.part.c_str()) < 0 || !s.format)
        return "this FFmpeg cannot write " + std::string(k.format);
    s.format->flags |= AVFMT_FLAG_BITEXACT;
    s.packet = av_packet_alloc();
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

std::string VIDEO_FILE::picture(int64_t index, const uint8_t* const* rows, const uint8_t* palette, bool same) {
    STATE& s = *state;
    if (!same) {
        uint32_t colours[256];
        for (int i = 0; i < 256; ++i) colours[i] = widen(palette + 3 * i);
        if (av_frame_make_writable(s.rgb) < 0) return "out of memory";
        int k = s.scale;
        for (int y = 0; y < s.h; ++y) {
            uint32_t* line = reinterpret_cast<uint32_t*>(s.rgb->data[0] + size_t(y) * size_t(k) * size_t(s.rgb->linesize[0]));
            const uint8_t* in = rows[y];
            if (k == 1) {
                for (int x = 0; x < s.w; ++x) line[x] = colours[in[x]];
                continue;
            }
            for (int x = 0; x < s.w; ++x)
                for (int i = 0; i < k; ++i) line[x * k + i] = colours[in[x]];
            for (int i = 1; i < k; ++i)
                std::memcpy(s.rgb->data[0] + (size_t(y) * size_t(k) + size_t(i)) * size_t(s.rgb->linesize[0]), line,
                            size_t(s.w) * size_t(k) * 4);
        }
        if (s.convert) {
            if (av_frame_make_writable(s.frame) < 0) return "out of memory";
            sws_scale(s.convert, s.rgb->data, s.rgb->linesize, 0, s.rgb->height, s.frame->data, s.frame->linesize);
        }
    }
    s.frame->pts = index;
    return s.encode(s.video, s.video_stream, s.frame);
}

std::string VIDEO_FILE::sound(const int16_t* frames, int count) {
    STATE& s = *state;
    s.pending.insert(s.pending.end(), frames, frames + 2 * size_t(count));
    int size = s.sound->nb_samples;
    if (s.audio->frame_size > 0) size = s.audio->frame_size;
    while (s.pending.size() >= size_t(size) * 2)
        if (std::string e = s.encode_sound(size); !e.empty()) return e;
    return "";
}

std::string VIDEO_FILE::finish() {
    STATE& s = *state;
    if (!s.header) return "nothing was written";
    // The last sound frames, short: encoders that take any length take them
    // as they are, the others with silence after them.
    if (!s.pending.empty()) {
        int size = s.audio->frame_size > 0 ? s.audio->frame_size : int(s.pending.size() / 2);
        bool any_length = s.audio->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
        int count = int(s.pending.size() / 2);
        if (!any_length && count < size && !(s.audio->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
            s.pending.resize(size_t(size) * 2, 0);
            count = size;
        }
        if (std::string e = s.encode_sound(count); !e.empty()) return e;
    }
    for (auto [c, st] : {std::pair{s.video, s.video_stream}, std::pair{s.audio, s.audio_stream}})
        if (std::string e = s.encode(c, st, nullptr); !e.empty()) return e;
    if (int r = av_write_trailer(s.format); r < 0) return "cannot be written: " + av_text(r);
    if (int r = avio_closep(&s.format->pb); r < 0) return "cannot be written: " + av_text(r);
    if (std::rename(s.part.c_str(), s.out.c_str()) != 0) return "cannot be put in place";
    s.finished = true;
    return "";
}

std::string write_poster(const std::string& path, int w, int h, int scale, const uint8_t* pixels,
                         const uint8_t* palette) {
    const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!png) return "this FFmpeg has no PNG encoder";
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> c(avcodec_alloc_context3(png),
                                                                  [](AVCodecContext* p) { avcodec_free_context(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> f(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    if (!c || !f || !packet) return "out of memory";
    // Indices and the palette as they are: the still is small and exact.
    c->width = w * scale;
    c->height = h * scale;
    c->pix_fmt = AV_PIX_FMT_PAL8;
    c->time_base = AVRational{1, VIDEO_FPS};
    if (int r = avcodec_open2(c.get(), png, nullptr); r < 0) return "cannot start the PNG encoder: " + av_text(r);
    f->format = AV_PIX_FMT_PAL8;
    f->width = c->width;
    f->height = c->height;
    if (av_frame_get_buffer(f.get(), 0) < 0) return "out of memory";
    for (int y = 0; y < c->height; ++y) {
        const uint8_t* in = pixels + size_t(y / scale) * size_t(w);
        uint8_t* line = f->data[0] + size_t(y) * size_t(f->linesize[0]);
        for (int x = 0; x < c->width; ++x) line[x] = in[x / scale];
    }
    uint32_t* colours = reinterpret_cast<uint32_t*>(f->data[1]);
    for (int i = 0; i < 256; ++i) colours[i] = widen(palette + 3 * i);
    if (int r = avcodec_send_frame(c.get(), f.get()); r < 0) return "the PNG encoder failed: " + av_text(r);
    if (int r = avcodec_receive_packet(c.get(), packet.get()); r < 0) return "the PNG encoder failed: " + av_text(r);
    std::string part = path + "." + std::to_string(getpid()) + ".part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot be written";
    bool written = write(fd, packet->data, size_t(packet->size)) == packet->size;
    written = close(fd) == 0 && written;
    if (!written || std::rename(part.c_str(), path.c_str()) != 0) {
        unlink(part.c_str());
        return "cannot be written";
    }
    return "";
}
