// The baseline for whole-command benchmarks: a program that does nothing.
int main() { return 0; }
