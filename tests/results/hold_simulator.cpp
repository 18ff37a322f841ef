// A simulator of the bundled model held open between steps, so that a test
// can read the dsres.mat it is writing. Runs in the folder given as its
// argument; each line "step N" on standard input runs N steps of 0.01 and
// answers "at TIME" once they are done; at the end of the input the
// simulator is released, which finishes its files.

#include <cstdio>
#include <iostream>
#include <string>

#include "direct_model.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hold_simulator MODEL_LIBRARY FOLDER\n");
        return 2;
    }
    testsupport::DirectModel model(argv[1], argv[2]);
    double time = 0.0;
    std::string command;
    unsigned steps = 0;
    while (std::cin >> command >> steps && command == "step") {
        for (unsigned i = 0; i < steps; ++i) model.Step();
        time += 0.01 * steps;
        std::printf("at %.2f\n", time);
        std::fflush(stdout);
    }
    return 0;
}
