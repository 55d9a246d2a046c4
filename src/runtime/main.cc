#include "runtime/startup.h"

int main(int argc, char** argv) { return mkq::startUp(argc, argv); }
