// kavro-agent: every setting comes from KAVRO_ environment variables; the
// agent runs until SIGINT or SIGTERM.
#include "agent/agent.h"

int main() { return kavro::agent::Run(); }
