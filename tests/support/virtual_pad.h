// Pads attached through SDL's own virtual joysticks: the runtime finds them
// through SDL's device events and reads them through its game-controller
// layer, as it does a pad plugged into the machine.
//
// A virtual pad reports its axes, buttons and hat in the order the kernel
// reports the real pad's. SDL files virtual devices under a bus of their own,
// so its database, keyed by bus, vendor and product, never matches them by
// itself: the pad takes the database's own entry for the real pad on Linux,
// read from SDL at run time, under its virtual device id.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// Raw buttons of a kind, -1 where it has none.
struct PAD_BUTTONS {
    int a, b, y, start;
    int left_trigger, right_trigger;  // pads that also press a button with a trigger
};

struct PAD_KIND {
    const char* name;           // as the kernel names it
    uint16_t vendor, product;
    const char* database_guid;  // SDL's database entry for the real pad; nullptr: none
    int axes, buttons, hats;
    PAD_BUTTONS raw;
};

// Axes X, Y, LT, RX, RY, RT and a hat; A B X Y LB RB Back Start Guide LS RS.
inline constexpr PAD_KIND XBOX_PAD{"Microsoft X-Box 360 pad", 0x045e, 0x028e, "030000005e0400008e02000014010000",
                                   6, 11, 1, {0, 1, 3, 7, -1, -1}};
// Axes X, Y, L2, RX, RY, R2 and a hat; cross circle triangle square L1 R1 L2 R2
// Share Options PS L3 R3: Start (Options) is 9, and 7 is R2.
inline constexpr PAD_KIND PLAYSTATION_PAD{"Sony Interactive Entertainment Wireless Controller",
                                          0x054c, 0x09cc, "030000004c050000cc09000011810000",
                                          6, 13, 1, {0, 1, 2, 9, 6, 7}};
// No mapping knows it: two axes and four buttons, nothing else. The game
// takes its first button for A and its last for Start.
inline constexpr PAD_KIND PLAIN_PAD{"Generic two-axis pad", 0x1209, 0x0001, nullptr, 2, 4, 0, {0, 1, 2, 3, -1, -1}};

// Raw axes of the kinds with two sticks and triggers, in the kernel's order.
enum RAW_AXIS { RAW_LEFT_X, RAW_LEFT_Y, RAW_LEFT_TRIGGER, RAW_RIGHT_X, RAW_RIGHT_Y, RAW_RIGHT_TRIGGER };

class VIRTUAL_PAD {
public:
    explicit VIRTUAL_PAD(const PAD_KIND& kind) : kind(kind) {
        SDL_VirtualJoystickDesc d{};
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_UNKNOWN;
        d.naxes = uint16_t(kind.axes);
        d.nbuttons = uint16_t(kind.buttons);
        d.nhats = uint16_t(kind.hats);
        d.vendor_id = kind.vendor;
        d.product_id = kind.product;
        d.name = kind.name;
        int device = SDL_JoystickAttachVirtualEx(&d);
        EXPECT_GE(device, 0) << SDL_GetError();
        if (device < 0) return;
        if (kind.database_guid) adopt_database_mapping(device);
        handle = SDL_JoystickOpen(device);
        EXPECT_NE(handle, nullptr) << SDL_GetError();
        release_all();
    }
    ~VIRTUAL_PAD() { pull_out(); }
    VIRTUAL_PAD(const VIRTUAL_PAD&) = delete;
    VIRTUAL_PAD& operator=(const VIRTUAL_PAD&) = delete;

    void axis(int a, int16_t value) {
        if (handle && a >= 0 && a < kind.axes) SDL_JoystickSetVirtualAxis(handle, a, value);
    }
    void button(int b, bool held) {
        if (handle && b >= 0 && b < kind.buttons) SDL_JoystickSetVirtualButton(handle, b, held);
    }
    void hat(Uint8 value) {
        if (handle && kind.hats > 0) SDL_JoystickSetVirtualHat(handle, 0, value);
    }
    // Everything at rest; a trigger at rest sits at the bottom of its axis, as
    // SDL reports a real one.
    void release_all() {
        for (int a = 0; a < kind.axes; a++) axis(a, 0);
        if (kind.axes == 6) {
            axis(RAW_LEFT_TRIGGER, -32768);
            axis(RAW_RIGHT_TRIGGER, -32768);
        }
        for (int b = 0; b < kind.buttons; b++) button(b, false);
        hat(SDL_HAT_CENTERED);
    }
    // A trigger pulled all the way, with the button some pads press with it.
    void pull_trigger(int raw_axis, int raw_button) {
        axis(raw_axis, 32767);
        button(raw_button, true);
    }
    void pull_out() {
        if (!handle) return;
        SDL_JoystickID id = SDL_JoystickInstanceID(handle);
        for (int d = 0; d < SDL_NumJoysticks(); d++)
            if (SDL_JoystickGetDeviceInstanceID(d) == id) SDL_JoystickDetachVirtual(d);
        SDL_JoystickClose(handle);
        handle = nullptr;
    }

    const PAD_KIND& kind;

private:
    void adopt_database_mapping(int device) {
        char* entry = SDL_GameControllerMappingForGUID(SDL_JoystickGetGUIDFromString(kind.database_guid));
        ASSERT_NE(entry, nullptr) << "SDL's database has no " << kind.database_guid;
        std::string mapping = entry;
        SDL_free(entry);
        char guid[33];
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(device), guid, sizeof guid);
        mapping.replace(0, mapping.find(','), guid);
        ASSERT_GE(SDL_GameControllerAddMapping(mapping.c_str()), 0) << SDL_GetError();
    }

    SDL_Joystick* handle = nullptr;
};
