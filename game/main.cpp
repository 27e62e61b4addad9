// Kelbix: the runtime starts, runs the main program and shuts down.
#include "game/game.h"

int main(int argc, char** argv) {
    return run_program(argc, argv, []() -> CPROCESS* { return new vexo_program(); });
}
