// The program `quorvane`: everything is in the application shell.
#include "app.h"

int main(int argc, char **argv) { return quorvane_main(argc, argv); }
