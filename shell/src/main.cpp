/*
 * Hands the command line to run and returns its result as the exit status.
 */
#include "lib/app/app.h"

int main(int argc, char** argv) { return velmo::shell::run(argc, argv); }
