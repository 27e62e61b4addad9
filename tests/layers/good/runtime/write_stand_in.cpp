#include <unistd.h>
// A test's stand-in for the C library's write, as fault injection makes one.
extern "C" ssize_t write(int, const void*, size_t) { return 0; }
