// Entry point of talvik-agent. The agent takes no arguments.
#include "core/lifecycle.h"

int main() { return agent_main(); }
