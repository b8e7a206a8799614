// A stand-in for Git LFS, for tests and reviewers; never installed. git runs "git-lfs" from PATH with
// an environment it builds itself, so the steering folder comes as the first argument: tests put a
// script named git-lfs first on PATH that runs
//
//   exec '/path/to/lfs-standin' '/path/to/steering' "$@"
//
// In the steering folder:
//   calls.log   one line per call is appended: "lfs <args>"
//   media/      what "env" names as LocalMediaDir (the test fills it or leaves it empty or absent)
//   push_exit   the exit status of "push" (default 0)
// "env" prints an environment in Git LFS's shape; every other command only logs itself.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "testing/standin_steering.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: lfs-standin STEERING [args]\n";
        return 2;
    }
    const std::string dir = argv[1];
    {
        std::ofstream log(dir + "/calls.log", std::ios::app);
        log << "lfs";
        for (int i = 2; i < argc; ++i) log << " " << argv[i];
        log << "\n";
    }
    const std::string command = argc > 2 ? argv[2] : "";
    if (command == "env") {
        char cwd[4096];
        const std::string here = ::getcwd(cwd, sizeof cwd) ? cwd : "";
        std::cout << "git-lfs/3.3.0 (stand-in)\ngit version 2\n\nEndpoint=\n"
                  << "LocalWorkingDir=" << here << "\nLocalGitDir=" << here << "/.git\n"
                  << "LocalGitStorageDir=" << here << "/.git\nLocalMediaDir=" << dir << "/media\n"
                  << "LocalReferenceDirs=\nTempDir=" << dir << "/tmp\nConcurrentTransfers=8\n";
        return 0;
    }
    std::string text;
    if (command == "push" && tavlen::testing::read_steering_file(dir, "push_exit", text)) {
        std::cerr << "lfs-standin: push failed\n";
        return std::atoi(text.c_str());
    }
    return 0;
}
