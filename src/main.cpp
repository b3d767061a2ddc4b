/*
 * Hands the command line to ferryhold::run and does nothing else.
 */
#include "app/run.h"

int main(int argc, char** argv) { ferryhold::run(argc, argv); }
