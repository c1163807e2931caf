// kavroctl: the command-line client of kavro-agent.
#include "client/cli.h"

int main(int argc, char** argv) { return kavro::client::Main(argc, argv); }
