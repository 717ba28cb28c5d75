// A program that reports its own code identity, for the tests of the running program's checks:
//
//     identity-probe [requirement]
//
// Prints executingRequirement() (or the MacError code it throws) on one line; then, with a requirement, checks itself
// against it and prints "satisfied" or the code. Then it reads a line from standard input (so a test can replace its
// file meanwhile) and prints executingRequirement() once more.

#include <cstdio>
#include <iostream>
#include <string>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Launch/PrivilegedService.hpp"

using namespace tovek;

namespace {

std::string requirementOrCode() {
    try {
        return PrivilegedService::executingRequirement();
    } catch (const MacError& error) {
        return error.traceCode();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << requirementOrCode() << std::endl;
    if (argc > 1) {
        try {
            PrivilegedService::validateExecuting(argv[1]);
            std::cout << "satisfied" << std::endl;
        } catch (const MacError& error) {
            std::cout << error.traceCode() << std::endl;
        }
    }
    std::string line;
    std::getline(std::cin, line);
    std::cout << requirementOrCode() << std::endl;
    return 0;
}
