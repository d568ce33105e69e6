/*
 * Hands the command line to Execute and returns its exit code.
 */
#include "app/app.h"

int main(int argc, char** argv) { return pelmar::app::Execute(argc, argv); }
