// Kelbix: the runtime starts, runs the main program and shuts down.
#include "game/game.h"

int main(int argc, char** argv) {
    return run_program_with_replays(argc, argv, "kelbix", KELBIX_VERSION,
                                    []() -> CPROCESS* { return new vexo_program(); });
}
