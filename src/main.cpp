// The plug-in's entry.
int main() { return 0; }
