// The agent's process entry: reads no arguments and hands over to the application at once.
#include "app/run.hpp"

int main() { return fc::app::run(); }
