#include <unistd.h>
// The C library's write, which a test above stands in for: not a call upwards.
long base_log(const char* text) { return long(write(2, text, 1)); }
