// The C check, compiled as C++.
#include "header_check.c"
