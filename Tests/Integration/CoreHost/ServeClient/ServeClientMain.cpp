// The application's side of a core session, for the core host's tests: the test client of ServeClientLoop.hpp,
// waiting for a core the test starts itself.

#include "CoreHost/ServeClient/ServeClientLoop.hpp"

int main() { return tovek::corehost::runServeClient(); }
