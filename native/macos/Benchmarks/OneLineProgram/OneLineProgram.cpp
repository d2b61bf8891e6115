// The yardstick for a helper's start: the smallest C++ program that prints one line.
#include <cstdio>

int main() { std::puts("hello"); }
