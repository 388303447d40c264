#include "shell/command.h"

int main(int argc, char** argv) { return procurat::shell::Execute(argc, argv); }
