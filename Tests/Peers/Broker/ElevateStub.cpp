// A stand-in for pkexec and sudo in the sandbox tests, where it is bound over /usr/bin/pkexec or /usr/bin/sudo
// setuid root (never installed on the host). Which one it plays is its name; what it does is the one line of
// "/run/tovek/<name>-stub", actions joined by '+':
//   sleep:MS   wait MS milliseconds first (the prompt left open)
//   exit:N     end with status N (pkexec: 126 the dialog dismissed, 127 not authorised)
//   become     run the program as root: pkexec PROGRAM ARGS…, sudo -n PROGRAM ARGS… (without "-n": exit 1, as
//              the real one would prompt); the environment is a fixed PATH and PKEXEC_UID or SUDO_UID/SUDO_GID
// No file: exit 127. Every call appends its arguments, tab-separated, to "/run/tovek/<name>-stub.log".

#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// A setuid process cannot be stopped by the leak checker of a sanitizer build, which would abort at exit and turn
// the scripted status into its own: it is off here.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    const std::string base = "/run/tovek/" + name + "-stub";
    {
        std::ofstream log(base + ".log", std::ios::app);
        for (int i = 1; i < argc; ++i)
            log << (i > 1 ? "\t" : "") << argv[i];
        log << "\n";
    }
    std::string script;
    std::getline(std::ifstream(base), script);
    if (script.empty()) return 127;

    const uid_t caller = ::getuid();
    const gid_t callerGroup = ::getgid();
    std::istringstream actions(script);
    for (std::string action; std::getline(actions, action, '+');) {
        if (action.starts_with("sleep:")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(action.substr(6))));
        } else if (action.starts_with("exit:")) {
            return std::stoi(action.substr(5));
        } else if (action == "become") {
            int first = 1;
            std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
            if (name == "sudo") {
                if (argc < 2 || std::string(argv[1]) != "-n") return 1;
                first = 2;
                environment.push_back("SUDO_UID=" + std::to_string(caller));
                environment.push_back("SUDO_GID=" + std::to_string(callerGroup));
            } else {
                environment.push_back("PKEXEC_UID=" + std::to_string(caller));
            }
            if (first >= argc) return 127;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 127;
            std::vector<char*> pointers;
            for (auto& entry : environment)
                pointers.push_back(entry.data());
            pointers.push_back(nullptr);
            ::execve(argv[first], argv + first, pointers.data());
            return 127;
        }
    }
    return 127;
}
