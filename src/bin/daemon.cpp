// Process entry; replaced by the real mode selection.
int main() { return 1; }
