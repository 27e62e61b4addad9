// The gamepad table through SDL's virtual pads: slots as pads come and go,
// the standard layout of known pads, plain joysticks read plainly.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/vexo_testing.h"
#include "support/virtual_pad.h"

namespace {

// Each test starts the gamepad table afresh and stops it afterwards, so slots and counters never
// carry over; if the start leaves devices.gamepads_ready false, the test ends there.
class Gamepads : public ::testing::Test {
protected:
    void SetUp() override {
        start_gamepads();
        ASSERT_TRUE(devices.gamepads_ready);
    }
    // This runs even when a test has already called stop_gamepads itself, as the first test does.
    void TearDown() override { stop_gamepads(); }
};

// Slot by slot: '-' empty, 'M' a mapped pad, 'P' a plain joystick.
std::string slots() {
    std::string s;
    // An entry that is not connected shows '-' whatever its mapped flag holds; a connected one is
    // 'M' when mapped, else 'P'.
    for (const CGAMEPAD& p : gamepads) s += !p.connected ? '-' : p.mapped ? 'M' : 'P';
    return s;
}

}  // namespace

// Creating a virtual pad changes nothing by itself: the table only sees pads when update_gamepads
// samples them, and each pad takes the lowest free slot and keeps it while plugged in.
TEST_F(Gamepads, PadsKeepTheirSlotsAndTakeTheLowestFree) {
    auto xbox = std::make_unique<VIRTUAL_PAD>(XBOX_PAD);
    EXPECT_EQ(slots(), "----") << "not before the frame samples it";
    update_gamepads();
    EXPECT_EQ(slots(), "M---");
    auto plain = std::make_unique<VIRTUAL_PAD>(PLAIN_PAD);
    update_gamepads();
    EXPECT_EQ(slots(), "MP--");

    // Dropping the unique_ptr unplugs the first pad; the plain pad stays in slot 1 rather than
    // moving down to 0, and the removal is counted.
    xbox.reset();
    update_gamepads();
    EXPECT_EQ(slots(), "-P--");
    EXPECT_EQ(gamepads_removed, 1u);
    // Raw button 0 of a plain joystick is bit 0 of plain_buttons, so reading 1 shows that slot 1
    // is still sampled after slot 0 emptied.
    plain->button(0, true);
    update_gamepads();
    EXPECT_EQ(gamepads[1].plain_buttons, 1u) << "the pad left in slot 1 is still read";

    std::vector<std::unique_ptr<VIRTUAL_PAD>> more;
    // Four new pads meet three free slots, 0, 2 and 3, which fill lowest first; the fourth pad
    // stays unseated.
    for (int i = 0; i < 4; i++) more.push_back(std::make_unique<VIRTUAL_PAD>(PLAYSTATION_PAD));
    update_gamepads();
    EXPECT_EQ(slots(), "MPMM") << "a fifth pad waits for a slot";
    plain.reset();
    update_gamepads();
    EXPECT_EQ(slots(), "MMMM") << "the waiting pad takes the slot freed";
    EXPECT_EQ(gamepads_removed, 2u);

    // Stopping empties every slot and sets the removal count back to 0, although the four pads in
    // more are still plugged in.
    stop_gamepads();
    EXPECT_EQ(slots(), "----");
    EXPECT_EQ(gamepads_removed, 0u);
    update_gamepads();  // stopped: nothing is read
    EXPECT_EQ(slots(), "----");
}

// Raw inputs as the kernel reports them, read in the standard layout through
// SDL's database entry for the real pad.
TEST_F(Gamepads, KnownPadsReadInTheStandardLayout) {
    // Each row plugs in one pad, drives at most one raw button, one raw axis and one hat, then
    // names the layout bits expected and one standard axis to compare.
    struct ROW {
        const PAD_KIND& kind;
        const char* what;
        int raw_button, raw_axis;
        Uint8 hat;
        uint32_t buttons;
        int axis, value;  // one standard axis to check, -1 none
    } rows[] = {
        {XBOX_PAD, "at rest", -1, -1, 0, 0, GAMEPAD_LEFT_TRIGGER, 0},
        {XBOX_PAD, "button 7", 7, -1, 0, 1u << GAMEPAD_START, -1, 0},
        {XBOX_PAD, "button 6", 6, -1, 0, 1u << GAMEPAD_BACK, -1, 0},
        {XBOX_PAD, "hat left", -1, -1, SDL_HAT_LEFT, 1u << GAMEPAD_LEFT, -1, 0},
        {XBOX_PAD, "axis 2 (LT)", -1, 2, 0, 0, GAMEPAD_LEFT_TRIGGER, 32767},
        {XBOX_PAD, "axis 3 (RX)", -1, 3, 0, 0, GAMEPAD_RIGHT_X, 32767},
        {PLAYSTATION_PAD, "at rest", -1, -1, 0, 0, GAMEPAD_RIGHT_TRIGGER, 0},
        {PLAYSTATION_PAD, "button 9 (Options)", 9, -1, 0, 1u << GAMEPAD_START, -1, 0},
        {PLAYSTATION_PAD, "button 7 (R2)", 7, -1, 0, 0, -1, 0},
        {PLAYSTATION_PAD, "button 2 (triangle)", 2, -1, 0, 1u << GAMEPAD_Y, -1, 0},
        {PLAYSTATION_PAD, "hat up and right", -1, -1, SDL_HAT_RIGHTUP, 1u << GAMEPAD_UP | 1u << GAMEPAD_RIGHT, -1, 0},
        {PLAYSTATION_PAD, "axis 5 (R2)", -1, 5, 0, 0, GAMEPAD_RIGHT_TRIGGER, 32767},
    };
    for (const ROW& r : rows) {
        SCOPED_TRACE(std::string(r.kind.name) + ", " + r.what);
        VIRTUAL_PAD pad(r.kind);
        // Plugged in at rest: SDL takes an axis's first value for its rest.
        update_gamepads();
        // Inputs change only after the first update, so the values written here are read as moves
        // away from rest.
        if (r.raw_button >= 0) pad.button(r.raw_button, true);
        if (r.raw_axis >= 0) pad.axis(r.raw_axis, 32767);
        if (r.hat) pad.hat(r.hat);
        update_gamepads();
        const CGAMEPAD& p = gamepads[0];
        // Each row's pad is pulled out before the next row starts, so every row finds its pad in
        // slot 0.
        ASSERT_EQ(slots(), "M---");
        EXPECT_EQ(p.buttons, r.buttons);
        // A mapped pad reports no plain buttons; its buttons show only as layout bits, and some,
        // such as R2 as button 7, set none.
        EXPECT_EQ(p.plain_button_count, 0);
        if (r.axis >= 0) {
            EXPECT_EQ(p.axis[r.axis], r.value);
        }
        // The pad is pulled out and sampled while still alive, so slot 0 is free before the next
        // row plugs in its pad.
        pad.pull_out();
        update_gamepads();
    }
}

TEST_F(Gamepads, AJoystickNoMappingKnowsIsReadPlainly) {
    // No mapping is known for BIG, so it is read plainly; the test drives raw axes 0 to 2, buttons
    // 0 to 39 and one hat.
    constexpr PAD_KIND BIG{"Generic flight stick", 0x1209, 0x0002, nullptr, 3, 40, 1, {}};
    VIRTUAL_PAD stick(BIG);
    stick.axis(0, -20000);
    stick.axis(1, 30000);
    stick.axis(2, -32768);  // a throttle: never read
    stick.hat(SDL_HAT_DOWN);
    // Buttons 0 and 31 fall in the first 32 that plain_buttons holds; 32 and 39 lie past them, so
    // only bits 0 and 31 are expected.
    for (int b : {0, 31, 32, 39}) stick.button(b, true);
    update_gamepads();
    const CGAMEPAD& p = gamepads[0];
    ASSERT_EQ(slots(), "P---");
    // Raw axes 0 and 1 become the left stick; every later standard axis reads 0, so raw axis 2 is
    // not read at all.
    EXPECT_EQ(p.axis[GAMEPAD_LEFT_X], -20000);
    EXPECT_EQ(p.axis[GAMEPAD_LEFT_Y], 30000);
    for (int a = GAMEPAD_RIGHT_X; a < GAMEPAD_AXIS_COUNT; a++) EXPECT_EQ(p.axis[a], 0) << "axis " << a;
    EXPECT_EQ(p.buttons, 1u << GAMEPAD_DOWN) << "the hat is the cross, the rest no layout button";
    EXPECT_EQ(p.plain_button_count, 32) << "the first 32 buttons";
    EXPECT_EQ(p.plain_buttons, 1u | 1u << 31);
}

TEST_F(Gamepads, AnUnmappedPadsHatSteersEachWay) {
    // ODD differs from BIG only in its counts; without a mapping, the hat alone sets the four
    // cross bits.
    constexpr PAD_KIND ODD{"Generic flight stick", 0x1209, 0x0002, nullptr, 2, 4, 1, {}};
    struct {
        Uint8 hat;
        uint32_t buttons;
    } rows[] = {{SDL_HAT_UP, 1u << GAMEPAD_UP},       {SDL_HAT_DOWN, 1u << GAMEPAD_DOWN},
                {SDL_HAT_LEFT, 1u << GAMEPAD_LEFT},   {SDL_HAT_RIGHT, 1u << GAMEPAD_RIGHT},
                {SDL_HAT_CENTERED, 0u}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "hat " << int(r.hat));
        VIRTUAL_PAD stick(ODD);
        // SDL_HAT_CENTERED is 0, so the last row leaves the hat untouched and expects no bits.
        if (r.hat) stick.hat(r.hat);
        update_gamepads();
        ASSERT_EQ(slots(), "P---");
        EXPECT_EQ(gamepads[0].buttons, r.buttons);
        stick.pull_out();
        update_gamepads();
    }
}
