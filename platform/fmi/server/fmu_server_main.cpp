// The FMU server's program: started by the FMU model library as its child,
// it serves the block its parent hands down until a Quit or its parent's end.
#include <cstdio>
#include <cstring>
#include <string>

#include "build_info.h"
#include "fmu_server.h"
#include "server_platform.h"

int main(int argc, char** argv) {
    using namespace fmuserver;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs("Usage: fmuserver (started by the FMU model library, not by hand)\n"
                   "\n"
                   "Runs an FMU's binary in a process of its own for the FMU model library that\n"
                   "starts it: the library hands it a shared block on its command line and it\n"
                   "carries out the FMI calls each request in that block asks for, until its\n"
                   "parent ends. Started otherwise, it says what is missing and exits with 2.\n"
                   "\n"
                   "  -h, --help   show this text\n"
                   "  --version    show the version, the build's platform and the model ABI version\n",
                   stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        PrintBuildInfo("fmuserver");
        return 0;
    }
    if (!GuardAgainstOrphaning(argc, argv)) return 2;
    static Server server;
    std::string error;
    if (!server.Attach(argc, argv, &error)) {
        std::fprintf(stderr, "fmuserver: %s\n", error.c_str());
        return 2;
    }
    server.Run();
    return 0;
}
