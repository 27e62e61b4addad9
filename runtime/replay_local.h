// Replays, the runtime's own part: the file format (written and read as
// bytes, so tests and the fuzz target reach it without a display) and the
// hooks the frame loop calls where a frame takes something from outside.
// REPLAY.md describes the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <xxhash.h>

#include "devices/devices.h"
#include "runtime/runtime_local.h"

// ---------------------------------------------------------------------------
// Format

// Version 1 is read only; recordings write version 2 (REPLAY.md).
constexpr uint16_t REPLAY_VERSION = 2;
constexpr char REPLAY_MAGIC[8] = {'K', 'B', 'X', 'R', 'P', 'L', 'A', 'Y'};
// Version 2: two commit slots after the header, the appended frame stream,
// and a signature block when the file was finished.
constexpr size_t REPLAY_SLOT_BYTES = 40;
constexpr char SIGNATURE_MAGIC[8] = {'K', 'B', 'X', 'S', 'I', 'G', 'N', '1'};
constexpr size_t SIGNATURE_BLOCK_BYTES = 8 + 32 + 64;
// Bounds checked before anything is reserved: a day of play at 25 frames per
// second stays far below them.
constexpr size_t MOST_REPLAY_BYTES = size_t(64) << 20;
constexpr size_t MOST_REPLAY_PATH = 4096;
constexpr size_t MOST_REPLAY_MAKER = 64;
constexpr uint32_t MOST_RAW_BYTES = uint32_t(1) << 20;
constexpr uint32_t MOST_OUTSIDE_BYTES = uint32_t(64) << 10;

// Input sources: each is a fixed-size state, sampled once a frame at its own
// point of the frame and stored only as the bytes that changed. A new source
// takes the next number below SOURCE_COUNT and a size in replay_state_size.
enum REPLAY_SOURCE : uint8_t {
    SOURCE_KEYS = 1,          // the key table, one byte per key code
    SOURCE_BUFFERED_KEY = 2,  // last_key
    SOURCE_MOUSE = 3,         // x, y, hot spot, buttons
    SOURCE_JOYSTICKS = 4,     // count, then per slot directions, buttons, axes
    SOURCE_FOCUS = 5,         // focus_out_count, focus.window_focused
    SOURCE_CLOCK = 6,         // centiseconds added to the program timers
    SOURCE_FPS = 7,           // the measured frame rate
    SOURCE_EXIT = 8,          // the exit request as the frame saw it
    SOURCE_GAMEPADS = 9,      // per slot the pad's layout, axes, buttons; pads pulled out
    SOURCE_COUNT = 10,
};
// Bytes per joystick slot and per pad slot in their sources' states.
constexpr size_t JOYSTICK_STATE = 17;
constexpr size_t GAMEPAD_STATE = 23;
// Events happen in the order the program causes them, not once a frame.
constexpr uint8_t EVENT_CONTENT = 64;   // a content file opened: path, size, hash
constexpr uint8_t EVENT_RAW_LOAD = 65;  // a raw file read: path, result, the buffer after
constexpr uint8_t EVENT_OUTSIDE = 66;   // an outside value taken by the frame loop: channel, bytes

// Bytes of a source's state; 0 for a number that is no source.
size_t replay_state_size(uint8_t source);

struct REPLAY_EVENT {
    uint8_t kind = 0;
    std::string path;
    uint64_t size = 0, hash = 0;  // content
    uint8_t result = 0;           // raw load
    uint8_t channel = 0;          // outside value
    std::vector<uint8_t> bytes;   // raw load: the caller's buffer after a read; outside value
};

enum REPLAY_END : uint8_t {
    REPLAY_CUT = 0,      // written while the program ran (a checkpoint, or the program was killed)
    REPLAY_ENDED = 1,    // the loop ended: exit key, confirmed exit request
    REPLAY_STOPPED = 2,  // the loop stopped: no video mode or no process left
};

struct REPLAY_HEADER {
    uint16_t version = REPLAY_VERSION;
    uint32_t seed = 0;
    uint32_t frame_count = 0;  // the start (frame 0) included
    uint8_t end = REPLAY_CUT;
    std::string maker;  // the program and version that recorded it
};

// Builds the frame stream as the program runs. Frame 0 is the start, before
// the first frame runs; it has no picture.
class REPLAY_WRITER {
public:
    REPLAY_HEADER header;

    // The source's state at its sampling point; only changed bytes are kept.
    void source(uint8_t s, const uint8_t* state);
    void event(const REPLAY_EVENT& e);
    // Closes the frame: its picture's hash, or none when it drew nothing.
    void end_frame(bool drawn, uint32_t hash);
    // The whole file as one commit (version 2, unsigned): header, slots,
    // frames so far.
    std::vector<uint8_t> file(uint8_t end) const;
    size_t stream_bytes() const { return stream.size(); }
    const std::vector<uint8_t>& frames() const { return stream; }

private:
    std::vector<uint8_t> stream;
    std::vector<uint8_t> last[SOURCE_COUNT];
    std::vector<uint8_t> pending;
    uint32_t pending_blocks = 0;
    uint32_t last_hash = 0;
    bool have_hash = false;
};

struct REPLAY {
    REPLAY_HEADER header;
    std::vector<uint8_t> stream;
    bool is_signed = false;
    uint8_t key[32] = {};  // the signer's public key, when signed
};

// Version 2's pieces, as the recorder writes them one at a time.
// The header before the slots: magic, version, seed, program.
std::vector<uint8_t> replay_head(const REPLAY_HEADER& h);
// A commit slot; `file_hash` is XXH64 of the head and the stream's first
// `stream_length` bytes.
void replay_slot(uint8_t out[REPLAY_SLOT_BYTES], uint32_t sequence, uint32_t frames, uint8_t end,
                 uint64_t stream_length, uint64_t file_hash);

// The Ed25519 key pair of the player who records.
struct PLAYER_KEY {
    uint8_t public_key[32] = {};
    uint8_t secret_key[64] = {};
};
// The signature block over `file` as it stands, to append to it.
std::vector<uint8_t> replay_signature(const std::vector<uint8_t>& file, const PLAYER_KEY& key);
// Where the player's key lives: ${XDG_DATA_HOME:-~/.local/share}/PROGRAM/player.key
// (a relative XDG_DATA_HOME is ignored); "" when there is no HOME either.
std::string player_key_path(const std::string& program);
// Reads the key at `path`, or makes it there (0600, its folder 0700) when
// there is none: "" when it is ready, else one line saying what is wrong
// and what to do. A damaged key or one others may read is never replaced.
std::string load_player_key(const std::string& path, PLAYER_KEY& key);

// Checks a whole replay file, every frame included: "" when it is sound,
// else the fault in a few words ("cut short", "damaged (checksum)", ...).
std::string parse_replay(const uint8_t* data, size_t size, REPLAY& out);

struct REPLAY_FRAME {
    bool drawn = false;
    uint32_t hash = 0;
    std::vector<REPLAY_EVENT> events;
};

// Walks the frames of a parsed replay, keeping every source's state.
class REPLAY_READER {
public:
    explicit REPLAY_READER(const REPLAY& r);
    // The next frame; false at the end or on a fault (then `fault` says it).
    bool next(REPLAY_FRAME& f, std::string& fault);
    const uint8_t* state(uint8_t s) const { return states[s].data(); }
    uint32_t frames_read() const { return frames; }
    // Where the next frame starts in the stream.
    size_t position() const { return pos; }

private:
    const REPLAY& replay;
    size_t pos = 0;
    uint32_t frames = 0;
    uint32_t last_hash = 0;
    std::vector<uint8_t> states[SOURCE_COUNT];
};

// The 32-bit picture hash of a frame: the back buffer's pixels, and in 8-bit
// modes the palette shown with them.
uint32_t hash_back_buffer();

// ---------------------------------------------------------------------------
// Hooks of the frame loop: each does nothing while no replay is recorded or
// played.

enum REPLAY_MODE : uint8_t { REPLAY_OFF, REPLAY_RECORDING, REPLAY_PLAYING };
extern REPLAY_MODE replay_mode;

// Right after the source was sampled: recording keeps its state; playing
// replaces it by the recorded one.
void replay_sample(REPLAY_SOURCE source);
// Joysticks are fed before their sampling: without a driver the runtime
// samples them from the simulated states.
void replay_before_joysticks();
// While playing: the frame's next recorded outside value, when it comes next.
const REPLAY_EVENT* replay_next_outside_value();
// While recording: an event kept in the frame being recorded.
void replay_record_event(const REPLAY_EVENT& e);
// The centiseconds to add to the program timers this frame.
int replay_elapsed(int measured);
// After the render pass: the picture's hash is kept or compared.
void replay_frame_drawn();
// The frame ended (frame 0 ends in begin_frames).
void replay_end_frame(bool drawn, FRAME_RESULT result);

// Recording starts with this seed, into `path` (written at once, so a path
// that cannot be written fails here: false, nothing recorded).
// With a key, the final write signs the file.
bool start_replay_recording(const char* path, uint32_t seed, const char* maker, const PLAYER_KEY* key = nullptr);
// Appends what was recorded since the last write and commits it (each step
// flushed to disk, so a kill or power cut leaves this commit or the one
// before); `final` also marks how the loop ended, signs the file when there
// is a key, and stops recording.
bool write_replay_recording(bool final);
// Bytes written to the replay file since recording started, and the time
// spent writing them.
uint64_t replay_bytes_written();
double replay_seconds_writing();

// Outside values taken at this frame's sampling (runtime/replay_outside.cpp):
// what was posted reaches the takers, recorded; a replay gives the recorded
// ones instead and ignores posts.
void replay_take_outside_values();
// Values posted, waiting and taken, all dropped (a new run).
void forget_outside_values();
// 20 seconds of play at 25 frames per second: a game's opening.
constexpr uint32_t OPENING_FRAMES = 500;
// One game of a verified run, as the program's own status hook gave it.
struct REPLAY_GAME {
    uint32_t start_frame = 0, end_frame = 0;
    // XXH3-128 over its frames (start to end), and over its first
    // OPENING_FRAMES frames of play when it has them.
    XXH128_hash_t fingerprint{}, opening{};
    bool has_opening = false;
    CGAME_STATUS status;  // at end_frame
    int32_t end = STAGE_PLAYING;  // STAGE_GAME_OVER, STAGE_ABANDONED, or still playing: cut
};

// What a verified replay shows: its identity and how the re-run went.
struct REPLAY_OUTCOME {
    REPLAY_HEADER header;              // as the file says
    std::vector<REPLAY_EVENT> content;  // content files opened, in order
    uint32_t frames = 0;               // frames re-run, frame 0 included
    uint8_t end = REPLAY_CUT;          // how the re-run ended (agrees with the header)
    double pace = 0;                   // frames per recorded second; 0 when no time was recorded
    bool clock = false;                // any frame added time to the program timers
    XXH128_hash_t fingerprint{};       // of every frame re-run: picture and game status
    bool is_signed = false;
    uint8_t key[32] = {};
    std::vector<REPLAY_GAME> games;
};
// The outcome as one line of JSON (REPLAY.md), without the newline.
std::string replay_outcome_json(const REPLAY_OUTCOME& outcome);

// Plays a replay file without a display, the main process made by
// `create_main`; 0 when every frame matched and the run ended as labelled,
// else 1 with the fault in `message` (one line). A replay whose program is
// not `maker` (none: any) is refused before anything runs.
int verify_replay_file(const char* path, const char* maker, CPROCESS* (*create_main)(), std::string& message,
                       REPLAY_OUTCOME* outcome = nullptr);

// What rendering a run to a video takes from the player: each picture as it
// is drawn, after its hash matched (`hash` is that hash), and each frame's
// end. Set only while a video is rendered.
class REPLAY_FRAME_SINK {
public:
    virtual ~REPLAY_FRAME_SINK() = default;
    virtual void picture(uint32_t frame, uint32_t hash) = 0;
    virtual void frame_end(uint32_t frame) = 0;
};
extern REPLAY_FRAME_SINK* replay_frame_sink;

// Verifies a replay as verify_replay_file does and renders it to the video
// file `out` (its extension names the format; VIDEO.md), each game pixel
// `scale` x `scale`; with a poster frame (not 0), that frame's picture beside
// it as OUT with the extension .png. 0 with both written whole, or 1 with
// the fault in `message` (one line) and `out` untouched.
int render_replay_video(const char* path, const char* maker, CPROCESS* (*create_main)(), const char* out, int scale,
                        uint32_t poster_frame, std::string& message, REPLAY_OUTCOME* outcome = nullptr);
