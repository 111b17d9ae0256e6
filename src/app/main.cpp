#include "app/startup.h"

int main(int argc, char** argv) { return dorlix::run_dorlix(argc, argv); }
