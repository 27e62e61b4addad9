// Sound effects: the sound system with its voice-count and MIDI fallbacks,
// samples in numbered slots, and fire-and-forget playback. Without a sound
// device the game runs silent: loading works, playing answers -1.
#include <allegro.h>

#include "devices/devices_local.h"
#include "graphics/graphics_local.h"

uint8_t sound_ready = 0;
int digi_voices = 0;
int midi_voices = 0;

namespace {

constexpr int MOST_DIGI_VOICES = 64;
// The library mixes at most this many voices; a larger number names none.
constexpr int VOICE_LIMIT = 256;

int requested_digi = -1;
int requested_midi = -1;

CSOUND* sound_slot(int id) {
    if (id < 1 || id > MAX_SOUNDS) return nullptr;
    return &resources.sounds[id - 1];
}

// The library's frequency is in thousandths of the sample's own rate: 128
// plays at the recorded speed.
int library_frequency(int frequency) { return (frequency * 1000) >> 7; }

// One installation attempt at the current voice count; a MIDI driver that
// prevents installation is dropped and the attempt made again without it.
bool try_install(int digi) {
    reserve_voices(digi_voices, -1);
    // Every voice at full volume, without the library's attenuation per voice.
    set_volume_per_voice(0);
    if (midi_voices == 0) return install_sound(digi, MIDI_NONE, nullptr) == 0;
    if (install_sound(digi, requested_midi, nullptr) == 0) return true;
    if (install_sound(digi, MIDI_NONE, nullptr) != 0) return false;
    midi_voices = 0;
    return true;
}

}  // namespace

bool init_sound(int digi, int midi) {
    requested_digi = digi;
    requested_midi = midi;
    if (sound_ready) {
        remove_sound();
        sound_ready = 0;
    }
    digi_voices = digi != 0 ? detect_digi_driver(digi) : 0;
    midi_voices = midi != 0 ? detect_midi_driver(midi) : 0;
    if (digi_voices > MOST_DIGI_VOICES) digi_voices = MOST_DIGI_VOICES;
    while (digi_voices > 0) {
        sound_ready = try_install(digi);
        if (sound_ready) break;
        digi_voices /= 2;
    }
    if (digi == 0 && midi != 0) sound_ready = install_sound(DIGI_AUTODETECT, midi, nullptr) == 0;
    return sound_ready;
}

// All 1024 slots taken and no id free: the sample is refused.
int load_sound(const char* path, int8_t loop) {
    if (!path) return 0;
    SAMPLE* sample = load_sample(path);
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
    destroy_sample(s->sample);
    s->sample = nullptr;
    push_free_id(resources.sound_ids, uint16_t(id - 1));
}

int play_sound(int id, int volume, int frequency) {
    CSOUND* s = sound_slot(id);
    if (!s || volume <= 0 || frequency <= 0) return -1;
    if (volume > 255) volume = 255;
    if (frequency > 255) frequency = 255;
    if (!s->sample || !sound_ready) return -1;
    return play_sample(s->sample, volume, 128, library_frequency(frequency), s->loop);
}

int play_sound_ex(int id, uint8_t volume, uint8_t frequency, uint8_t pan) {
    CSOUND* s = sound_slot(id);
    if (!s || volume == 0 || frequency == 0 || !s->sample || !sound_ready) return -1;
    return play_sample(s->sample, volume, pan, library_frequency(frequency), s->loop);
}

// A negative id stops every loaded sound; stopping a sample stops all the
// voices playing it.
void stop_sound(int id) {
    if (id == 0 || id > MAX_SOUNDS || !sound_ready) return;
    if (id < 0) {
        for (int i = 0; i < resources.sound_count; ++i)
            if (resources.sounds[i].sample) stop_sample(resources.sounds[i].sample);
        return;
    }
    if (SAMPLE* sample = resources.sounds[id - 1].sample) stop_sample(sample);
}

bool is_sound_playing(int voice) {
    if (!sound_ready || voice < 0 || voice >= VOICE_LIMIT) return false;
    return voice_get_position(voice) != -1;
}

void reset_sound_state() {
    for (int i = 0; i < resources.sound_count; ++i) {
        if (resources.sounds[i].sample) destroy_sample(resources.sounds[i].sample);
        resources.sounds[i] = CSOUND{nullptr, 0};
    }
    clear_ids(resources.sound_ids);
    resources.sound_count = 0;
}
