// The application of the test bundles: records its user and arguments in /tmp/update-app.log (the sandbox's
// private /tmp); with "--wait" it runs until /tmp/update-app.exit exists, as an application that quits when told.

#include <unistd.h>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
    bool wait = false;
    std::string line = "uid=" + std::to_string(::getuid()) + " args=";
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? " " : "") + std::string(argv[i]);
        wait = wait || std::string(argv[i]) == "--wait";
    }
    std::ofstream("/tmp/update-app.log", std::ios::app) << line << "\n";
    while (wait && ::access("/tmp/update-app.exit", F_OK) != 0) {
        ::usleep(20'000);
    }
    return 0;
}
