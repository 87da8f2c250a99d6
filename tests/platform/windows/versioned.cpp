// A program that only carries a version resource (versioned.rc).
int main() { return 0; }
