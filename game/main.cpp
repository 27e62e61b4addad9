// Kelbix: the runtime starts, runs the main program and shuts down.
#include <allegro.h>

#include "game/game.h"

int main(int argc, char** argv) {
    return run_program(argc, argv, []() -> CPROCESS* { return new vexo_program(); });
}
END_OF_MAIN()
