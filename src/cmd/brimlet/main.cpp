/*
 * Entry point that writes one notice to standard error and exits with status 1.
 */
#include <cstdio>

int main() { std::fputs("brimlet: not built yet\n", stderr); return 1; }
