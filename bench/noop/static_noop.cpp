// The floor a command line's start is measured against: a statically linked
// program that does nothing.
int main() { return 0; }
