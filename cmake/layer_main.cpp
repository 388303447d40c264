// The program that links one library whole (cmake/layers.cmake); it is built, never run.
int main() { return 0; }
