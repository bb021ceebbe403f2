/*
 * Passes the command line to vesk_main and returns its status.
 */
#include "main.h"

int main(int argc, char** argv) { return vesk_main(argc, argv); }
