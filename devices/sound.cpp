// Sound effects: the sound system with its voice-count and MIDI fallbacks,
// samples in numbered slots, and fire-and-forget playback. Without a sound
// device the game runs silent: loading works, playing answers -1.
#include <alsa/asoundlib.h>
#include <allegro.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "devices/devices_local.h"
#include "base/registry.h"

uint8_t sound_ready = 0;
int digi_voices = 0;
int midi_voices = 0;
DEVICES_TESTING devices_testing;
void (*sound_play_hook)(const SAMPLE*, int, int, int, int) = nullptr;
void (*sound_stop_hook)(const SAMPLE*) = nullptr;

namespace {

constexpr int MOST_DIGI_VOICES = 64;
// The library mixes at most this many voices; a larger number names none.
constexpr int VOICE_LIMIT = 256;

// What the last init_sound asked for: kept for the run, as the sound system
// installed with it is.
struct CSOUND_REQUEST {
    int digi = -1;
    int midi = -1;
    // A sound device was asked for (init_sound with a digital driver).
    bool asked = false;
};
CSOUND_REQUEST sound_request;

CSOUND* sound_slot(int id) {
    if (id < 1 || id > MAX_SOUNDS) return nullptr;
    return &resources.sounds[id - 1];
}

void note_play(int id, int volume, int frequency) {
    if (!devices_testing.sound_calls) return;
    CSOUND* s = sound_slot(id);
    devices_testing.sound_calls->push_back(SOUND_CALL{SOUND_PLAY, id, volume, frequency, s && s->sample ? s->loop : 0});
}

void note_stop(int id) {
    if (devices_testing.sound_calls) devices_testing.sound_calls->push_back(SOUND_CALL{SOUND_STOP, id, 0, 0, 0});
}

// The library's frequency is in thousandths of the sample's own rate: 128
// plays at the recorded speed.
int library_frequency(int frequency) { return (frequency * 1000) >> 7; }

// One installation attempt at the current voice count; a MIDI driver that
// prevents installation is dropped and the attempt made again without it.
// The sound library's drivers report every device they could not open on
// standard error; without a sound card that is over a hundred lines.
void quiet_sound_errors(const char*, int, const char*, int, const char*, ...) {}

bool try_install(int digi) {
    reserve_voices(digi_voices, -1);
    // Every voice at full volume, without the library's attenuation per voice.
    set_volume_per_voice(0);
    if (midi_voices == 0) return install_sound(digi, MIDI_NONE, nullptr) == 0;
    if (install_sound(digi, sound_request.midi, nullptr) == 0) return true;
    if (install_sound(digi, MIDI_NONE, nullptr) != 0) return false;
    midi_voices = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Sound files are outside input: the library allocates whatever length a
// chunk claims, so each file is read whole, its chunks are walked against
// the bytes it really holds, and only then is it handed to the library.

using BYTES = std::vector<uint8_t>;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The RIFF header, then chunks exactly as the library reads them: it ignores
// the RIFF length, skips no padding, reads a format chunk as at least 16
// bytes, reserves what every data chunk claims before reading it, and skips
// any other chunk up to the end of the file. So each data chunk must fit in
// the bytes the file holds, while another chunk running past the end (as the
// walk, one byte off after an odd data chunk and its pad byte, finds in the
// files sound editors write) ends the walk. A data chunk header cut short
// would claim a length of -1, so it is refused.
bool wav_chunks_fit(const BYTES& b) {
    uint64_t size = b.size();
    if (size < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return false;
    uint64_t at = 12;
    while (size - at >= 4) {
        const uint8_t* chunk = b.data() + at;
        bool data = std::memcmp(chunk, "data", 4) == 0, format = std::memcmp(chunk, "fmt ", 4) == 0;
        if (size - at < 8) return !data;
        uint64_t length = le32(chunk + 4);
        at += 8;
        if (length > size - at) return !data && !format;
        if (format && length < 16) return false;
        if (data && length > devices_testing.largest_sound_claim) devices_testing.largest_sound_claim = length;
        at += length;
    }
    return true;
}

// The library reads the block that starts right after the 26-byte header;
// the length of a sound block covers a few bytes of its own format fields.
bool voc_blocks_fit(const BYTES& b) {
    constexpr uint64_t HEADER = 26;
    uint64_t size = b.size();
    if (size < HEADER || std::memcmp(b.data(), "Creative Voice File", 19) != 0) return false;
    uint64_t at = HEADER;
    while (at < size && b[at] != 0) {
        if (size - at < 4) return false;
        uint8_t type = b[at];
        uint64_t length = uint64_t(b[at + 1]) | uint64_t(b[at + 2]) << 8 | uint64_t(b[at + 3]) << 16;
        at += 4;
        if (length > size - at) return false;
        if ((type == 1 && length < 2) || (type == 9 && length < 12)) return false;
        at += length;
    }
    return true;
}

// The whole of a regular file, or false. The library counts lengths in int.
bool read_whole_file(const char* path, BYTES& out) {
    std::FILE* f = open_regular_file(path);
    if (!f) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    long size = ok ? std::ftell(f) : -1;
    ok = size >= 0 && size <= INT_MAX && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out.resize(size_t(size));
        ok = std::fread(out.data(), 1, out.size(), f) == out.size();
    }
    std::fclose(f);
    return ok;
}

// A packfile over bytes in memory, so the library reads exactly the bytes
// that were checked.
struct MEMORY_FILE {
    const BYTES* bytes;
    size_t at;
    size_t left() const { return bytes->size() - at; }
};

MEMORY_FILE& memory(void* userdata) { return *static_cast<MEMORY_FILE*>(userdata); }

int memory_close(void*) { return 0; }
int memory_getc(void* u) { return memory(u).left() ? (*memory(u).bytes)[memory(u).at++] : EOF; }
int memory_ungetc(int c, void* u) {
    if (memory(u).at == 0) return EOF;
    memory(u).at--;
    return c;
}
long memory_read(void* p, long n, void* u) {
    MEMORY_FILE& m = memory(u);
    size_t k = n > 0 ? (size_t(n) < m.left() ? size_t(n) : m.left()) : 0;
    if (k) std::memcpy(p, m.bytes->data() + m.at, k);
    m.at += k;
    return long(k);
}
int memory_putc(int, void*) { return EOF; }
long memory_write(const void*, long, void*) { return 0; }
int memory_seek(void* u, int offset) {
    MEMORY_FILE& m = memory(u);
    if (offset < 0 || size_t(offset) > m.left()) return -1;
    m.at += size_t(offset);
    return 0;
}
int memory_eof(void* u) { return memory(u).left() == 0; }
int memory_error(void*) { return 0; }

const PACKFILE_VTABLE MEMORY_VTABLE = {memory_close, memory_getc,  memory_ungetc, memory_read, memory_putc,
                                       memory_write, memory_seek, memory_eof,    memory_error};

// The library picks the format by the file name's extension, as it does for
// its own loader; any other extension is no sound.
SAMPLE* load_checked_sample(const char* path) {
    const char* ext = get_extension(path);
    bool wav = ustricmp(ext, "wav") == 0, voc = ustricmp(ext, "voc") == 0;
    BYTES bytes;
    if ((!wav && !voc) || !read_whole_file(path, bytes)) return nullptr;
    if (wav ? !wav_chunks_fit(bytes) : !voc_blocks_fit(bytes)) return nullptr;
    MEMORY_FILE m{&bytes, 0};
    PACKFILE* pf = pack_fopen_vtable(&MEMORY_VTABLE, &m);
    if (!pf) return nullptr;
    SAMPLE* sample = wav ? load_wav_pf(pf) : load_voc_pf(pf);
    pack_fclose(pf);
    return sample;
}

}  // namespace

bool init_sound(int digi, int midi) {
    sound_request = CSOUND_REQUEST{digi, midi, digi != 0};
    if (sound_ready) {
        remove_sound();
        sound_ready = 0;
    }
    digi_voices = digi != 0 ? detect_digi_driver(digi) : 0;
    midi_voices = midi != 0 ? detect_midi_driver(midi) : 0;
    if (digi_voices > MOST_DIGI_VOICES) digi_voices = MOST_DIGI_VOICES;
    snd_lib_error_set_handler(quiet_sound_errors);
    while (digi_voices > 0) {
        sound_ready = try_install(digi);
        if (sound_ready) break;
        digi_voices /= 2;
    }
    if (digi == 0 && midi != 0) sound_ready = install_sound(DIGI_AUTODETECT, midi, nullptr) == 0;
    snd_lib_error_set_handler(nullptr);
    return sound_ready;
}

bool sound_device_missing() { return sound_request.asked && !(sound_ready && digi_voices > 0); }

// All 1024 slots taken and no id free: the sample is refused.
int load_sound(const char* path, int8_t loop) {
    if (!path) return 0;
    SAMPLE* sample = load_checked_sample(path);
    if (!sample) return 0;
    int slot;
    if (uint16_t id = pop_free_id(resources.sound_ids)) {
        slot = id - 1;
    } else if (resources.sound_count < MAX_SOUNDS) {
        slot = resources.sound_count++;
    } else {
        destroy_sample(sample);
        return 0;
    }
    resources.sounds[slot] = CSOUND{sample, loop};
    return slot + 1;
}

// An id whose slot is empty is ignored, so an id is never handed out twice.
void unload_sound(int id) {
    CSOUND* s = sound_slot(id);
    if (!s || !s->sample) return;
    // The library stops any voice still playing the sample.
    if (sound_stop_hook) sound_stop_hook(s->sample);
    destroy_sample(s->sample);
    s->sample = nullptr;
    push_free_id(resources.sound_ids, uint16_t(id - 1));
}

int play_sound(int id, int volume, int frequency) {
    note_play(id, volume, frequency);
    CSOUND* s = sound_slot(id);
    if (!s || volume <= 0 || frequency <= 0) return -1;
    if (volume > 255) volume = 255;
    if (frequency > 255) frequency = 255;
    if (!s->sample) return -1;
    if (sound_play_hook) sound_play_hook(s->sample, volume, 128, library_frequency(frequency), s->loop);
    if (!sound_ready) return -1;
    return play_sample(s->sample, volume, 128, library_frequency(frequency), s->loop);
}

int play_sound_ex(int id, uint8_t volume, uint8_t frequency, uint8_t pan) {
    note_play(id, volume, frequency);
    CSOUND* s = sound_slot(id);
    if (!s || volume == 0 || frequency == 0 || !s->sample) return -1;
    if (sound_play_hook) sound_play_hook(s->sample, volume, pan, library_frequency(frequency), s->loop);
    if (!sound_ready) return -1;
    return play_sample(s->sample, volume, pan, library_frequency(frequency), s->loop);
}

// A negative id stops every loaded sound; stopping a sample stops all the
// voices playing it.
void stop_sound(int id) {
    note_stop(id);
    if (id == 0 || id > MAX_SOUNDS) return;
    if (id < 0) {
        if (sound_stop_hook) sound_stop_hook(nullptr);
        if (!sound_ready) return;
        for (int i = 0; i < resources.sound_count; ++i)
            if (resources.sounds[i].sample) stop_sample(resources.sounds[i].sample);
        return;
    }
    SAMPLE* sample = resources.sounds[id - 1].sample;
    if (!sample) return;
    if (sound_stop_hook) sound_stop_hook(sample);
    if (sound_ready) stop_sample(sample);
}

bool is_sound_playing(int voice) {
    if (!sound_ready || voice < 0 || voice >= VOICE_LIMIT) return false;
    return voice_get_position(voice) != -1;
}
