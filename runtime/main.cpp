// Placeholder entry until the process wiring lands.
int main() { return 0; }
