#include "sounds.h"

#include <algorithm>
#include <cmath>

namespace content::sounds {

namespace {

constexpr double PI = 3.14159265358979323846;

// A buffer of samples as heard: sample n sounds at n / HEARD_RATE seconds.
struct Track {
    std::vector<double> s;
    bool wrap = false;  // loops: what runs past the end comes in at the start

    explicit Track(double seconds, bool loop = false)
        : s(static_cast<size_t>(std::lround(seconds * HEARD_RATE)), 0.0), wrap(loop) {}
    size_t size() const { return s.size(); }
    void add(long n, double v) {
        if (wrap) {
            long m = static_cast<long>(s.size());
            s[static_cast<size_t>(((n % m) + m) % m)] += v;
        } else if (n >= 0 && n < static_cast<long>(s.size())) {
            s[static_cast<size_t>(n)] += v;
        }
    }
};

long at(double seconds) { return std::lround(seconds * HEARD_RATE); }

// Deterministic white noise in -1..1.
struct Noise {
    uint32_t state;
    explicit Noise(uint32_t seed) : state(seed) {}
    double next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

// A pulse wave without a constant offset, whatever its duty.
double square(double phase, double duty = 0.5) { return (std::fmod(phase, 1.0) < duty ? 1.0 : -1.0) - (2.0 * duty - 1.0); }
double triangle(double phase) {
    double p = std::fmod(phase, 1.0);
    return p < 0.5 ? 4 * p - 1 : 3 - 4 * p;
}

double note(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

// Attack and release ramps around a sustained level (seconds).
double envelope(double t, double length, double attack, double release) {
    if (t < 0 || t > length) return 0.0;
    double a = attack > 0 ? std::min(1.0, t / attack) : 1.0;
    double r = release > 0 ? std::min(1.0, (length - t) / release) : 1.0;
    return a * r;
}

// A tone whose frequency follows f(t) (seconds from the start of the tone).
template <typename Freq, typename Wave, typename Amp>
void tone(Track& tr, double start, double length, Freq f, Wave wave, Amp amp) {
    double phase = 0;
    long n0 = at(start), n1 = at(start + length);
    for (long n = n0; n < n1; ++n) {
        double t = (n - n0) / HEARD_RATE;
        tr.add(n, wave(phase) * amp(t));
        phase += f(t) / HEARD_RATE;
    }
}

// Softens the hard edges of square waves (one-pole low-pass, in place).
void smooth(Track& tr, double cutoff) {
    double a = 1.0 - std::exp(-2 * PI * cutoff / HEARD_RATE), y = 0;
    if (tr.wrap)  // settle on the loop's end first so the seam matches
        for (double v : tr.s) y += a * (v - y);
    for (double& v : tr.s) v = y += a * (v - y);
}

std::vector<int16_t> finish(const Track& tr, double peak) {
    double m = 1e-9;
    for (double v : tr.s) m = std::max(m, std::fabs(v));
    std::vector<int16_t> out(tr.size());
    for (size_t i = 0; i < tr.size(); ++i)
        out[i] = static_cast<int16_t>(std::lround(std::clamp(tr.s[i] / m * peak, -1.0, 1.0) * 32000.0));
    return out;
}

// --- the effects ---------------------------------------------------------------

// A dot: a short bright two-step blip (70 ms; dots can come 12 times a second).
std::vector<int16_t> dot() {
    Track tr(0.07);
    tone(tr, 0, 0.07, [](double t) { return t < 0.032 ? 820.0 - 9000.0 * t : 540.0 + 3500.0 * (t - 0.032); },
         [](double p) { return square(p, 0.4); }, [](double t) { return envelope(t, 0.07, 0.002, 0.025); });
    smooth(tr, 5000);
    return finish(tr, 0.45);
}

// A power pellet: a rising warble that powers up (0.5 s).
std::vector<int16_t> pellet() {
    Track tr(0.5);
    auto f = [](double t) { return 180.0 * std::pow(5.0, std::min(t, 0.38) / 0.38) * (1.0 + 0.04 * std::sin(2 * PI * 22 * t)); };
    tone(tr, 0, 0.5, f, [](double p) { return square(p, 0.3); }, [](double t) { return envelope(t, 0.5, 0.01, 0.14); });
    tone(tr, 0, 0.5, [&](double t) { return 2.0 * f(t); }, triangle, [](double t) { return 0.5 * envelope(t, 0.5, 0.05, 0.2); });
    smooth(tr, 4200);
    return finish(tr, 0.75);
}

// A ghost eaten: a quick gulp down, then a swoop up (0.55 s).
std::vector<int16_t> ghost() {
    Track tr(0.55);
    auto f = [](double t) { return t < 0.12 ? 1400.0 * std::pow(0.2, t / 0.12) : 280.0 * std::pow(7.0, (t - 0.12) / 0.43); };
    tone(tr, 0, 0.55, f, triangle, [](double t) { return envelope(t, 0.55, 0.004, 0.12) * (0.75 + 0.25 * std::sin(2 * PI * 30 * t)); });
    tone(tr, 0, 0.55, [&](double t) { return f(t) * 1.5; }, [](double p) { return square(p, 0.5); },
         [](double t) { return 0.25 * envelope(t, 0.55, 0.01, 0.2); });
    smooth(tr, 4500);
    return finish(tr, 0.8);
}

// A fruit eaten: a bright arpeggio with a sparkle on top (0.5 s).
std::vector<int16_t> fruit() {
    Track tr(0.5);
    const int notes[4] = {84, 88, 91, 96};  // C6 E6 G6 C7
    for (int i = 0; i < 4; ++i) {
        double start = 0.07 * i, len = i == 3 ? 0.22 : 0.09;
        double fr = note(notes[i]);
        tone(tr, start, len, [fr](double) { return fr; }, [](double p) { return square(p, 0.25); },
             [len](double t) { return envelope(t, len, 0.003, len * 0.7); });
        tone(tr, start + 0.02, len, [fr](double) { return fr * 2.0; }, [](double p) { return std::sin(2 * PI * p); },
             [len](double t) { return 0.35 * envelope(t, len, 0.003, len * 0.8); });
    }
    smooth(tr, 6000);
    return finish(tr, 0.7);
}

// The start of a life: a jingle of four bars that ends before the 2.8 s pause
// does (C - F - G7 arpeggios, then a held C with vibrato).
std::vector<int16_t> start() {
    const double step = 0.15;
    Track tr(2.7);
    const int lead[16] = {72, 76, 79, 76, 77, 81, 84, 81, 79, 83, 86, 89, 88, -1, -1, -1};
    for (int i = 0; i < 13; ++i) {
        double len = i == 12 ? step * 4 + 0.05 : step * 0.92;
        double fr = note(lead[i]);
        bool last = i == 12;
        tone(tr, i * step, len,
             [fr, last](double t) { return fr * (last ? 1.0 + 0.012 * std::sin(2 * PI * 6 * t) * std::min(1.0, t / 0.2) : 1.0); },
             [](double p) { return square(p, 0.25); }, [len](double t) { return 0.5 * envelope(t, len, 0.004, len * 0.45); });
    }
    const int bass[6] = {48, 55, 53, 60, 55, 50};  // C3 G3 F3 C4 G3 D3, then C3
    for (int i = 0; i < 6; ++i) {
        double fr = note(bass[i]);
        tone(tr, i * 2 * step, 2 * step * 0.9, [fr](double) { return fr; }, triangle,
             [](double t) { return 0.7 * envelope(t, 0.27, 0.004, 0.12); });
    }
    tone(tr, 12 * step, 4 * step + 0.05, [](double) { return note(48); }, triangle,
         [](double t) { return 0.7 * envelope(t, 0.65, 0.004, 0.3); });
    smooth(tr, 5000);
    return finish(tr, 0.8);
}

// The player dies: a long wobbling fall, then two small pops (1.35 s).
std::vector<int16_t> death() {
    Track tr(1.35);
    tone(tr, 0, 1.0,
         [](double t) { return 820.0 * std::pow(0.15, t / 1.0) * (1.0 + (0.03 + 0.09 * t) * std::sin(2 * PI * 11 * t)); },
         [](double p) { return square(p, 0.5); }, [](double t) { return envelope(t, 1.0, 0.01, 0.15); });
    for (double s : {1.06, 1.2})
        tone(tr, s, 0.1, [](double t) { return 600.0 * std::pow(0.25, t / 0.1); }, triangle,
             [](double t) { return envelope(t, 0.1, 0.002, 0.07); });
    smooth(tr, 3500);
    return finish(tr, 0.6);
}

// The title's drum loop: two bars of 4/4 at 120 beats a minute as heard
// (4 s), kick, snare, hats and a tom fill, laid out so the loop is seamless.
std::vector<int16_t> drums() {
    Track tr(4.0, true);
    const double sixteenth = 4.0 / 32.0;
    Noise noise(0x4B454C42u);  // "KELB"
    auto kick = [&](int pos, double vol) {
        long n0 = at(pos * sixteenth);
        double phase = 0;
        for (long n = 0; n < at(0.4); ++n) {
            double t = n / HEARD_RATE;
            double f = 45.0 + 110.0 * std::exp(-t / 0.03);
            tr.add(n0 + n, vol * std::sin(2 * PI * phase) * std::exp(-t / 0.13));
            phase += f / HEARD_RATE;
        }
    };
    auto snare = [&](int pos, double vol) {
        long n0 = at(pos * sixteenth);
        double lp = 0, phase = 0;
        for (long n = 0; n < at(0.3); ++n) {
            double t = n / HEARD_RATE, w = noise.next();
            lp += 0.25 * (w - lp);
            tr.add(n0 + n, vol * ((w - lp) * 0.8 * std::exp(-t / 0.07) + 0.5 * std::sin(2 * PI * phase) * std::exp(-t / 0.05)));
            phase += 190.0 / HEARD_RATE;
        }
    };
    auto hat = [&](int pos, double vol, double decay) {
        long n0 = at(pos * sixteenth);
        double lp = 0;
        for (long n = 0; n < at(decay * 6); ++n) {
            double t = n / HEARD_RATE, w = noise.next();
            lp += 0.6 * (w - lp);
            tr.add(n0 + n, vol * (w - lp) * std::exp(-t / decay));
        }
    };
    auto tom = [&](int pos, double f0, double vol) {
        long n0 = at(pos * sixteenth);
        double phase = 0;
        for (long n = 0; n < at(0.35); ++n) {
            double t = n / HEARD_RATE;
            tr.add(n0 + n, vol * std::sin(2 * PI * phase) * std::exp(-t / 0.1));
            phase += f0 * (0.75 + 0.25 * std::exp(-t / 0.05)) / HEARD_RATE;
        }
    };
    for (int bar = 0; bar < 2; ++bar) {
        int b = bar * 16;
        kick(b + 0, 1.0);
        kick(b + 6, 0.7);
        kick(b + 8, 0.9);
        if (bar == 0) kick(b + 11, 0.55);
        snare(b + 4, 0.8);
        snare(b + 12, 0.8);
        for (int i = 0; i < 16; i += 2) hat(b + i, i % 4 == 0 ? 0.35 : 0.25, 0.025);
        if (bar == 0) hat(b + 15, 0.15, 0.02);
    }
    // fill at the end of the second bar
    tom(26, 190, 0.55);
    tom(28, 150, 0.6);
    tom(29, 120, 0.6);
    hat(30, 0.3, 0.12);
    snare(31, 0.45);
    return finish(tr, 0.8);
}

}  // namespace

std::vector<Sound> all() {
    return {
        {SOUND_PATHS[SOUND_EAT_GHOST], ghost()}, {SOUND_PATHS[SOUND_EAT_FRUIT], fruit()},
        {SOUND_PATHS[SOUND_DOT], dot()},         {SOUND_PATHS[SOUND_PELLET], pellet()},
        {SOUND_PATHS[SOUND_START], start()},     {SOUND_PATHS[SOUND_DEATH], death()},
        {SOUND_PATHS[SOUND_TITLE], drums()},
    };
}

}  // namespace content::sounds
