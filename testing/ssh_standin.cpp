// A stand-in for ssh, for tests and reviewers; never installed. Tests name it in GIT_SSH_COMMAND with
// the folder that holds their remote repositories:
//
//   GIT_SSH_COMMAND="'/path/to/ssh-standin' '/path/to/remotes'"
//
// git then asks it for "HOST COMMAND", and it runs git's own program of COMMAND (receive-pack or
// upload-pack) on the bare repository remotes/HOST/PATH, so "git@ghtest:o/r.git" reaches
// remotes/ghtest/o/r.git. A user before the host is dropped; a path holding ".." or starting with "/" is
// refused. Each call appends "host=HOST command=COMMAND" to remotes/ssh.log. The OpenSSH option probe
// (-G) fails, so git speaks to it as to a plain ssh that takes only the host and the command; the usual
// options (-o, -p, -4, -6) are skipped should they come.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The one argument git quotes for the remote shell: 'text', with ' written as '\''.
bool unquote(std::string_view quoted, std::string& out) {
    out.clear();
    bool inside = false;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '\'') {
            inside = !inside;
        } else if (!inside && c == '\\' && i + 1 < quoted.size()) {
            out += quoted[++i];
        } else if (!inside) {
            return false;
        } else {
            out += c;
        }
    }
    return !inside;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: ssh-standin REMOTES [options] HOST COMMAND\n";
        return 2;
    }
    const std::string remotes = argv[1];
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-G") return 1;
        if (rest.empty() && (arg == "-o" || arg == "-p")) {
            ++i;
            continue;
        }
        if (rest.empty() && arg.starts_with("-")) continue;
        rest.push_back(arg);
    }
    if (rest.size() != 2) {
        std::cerr << "ssh-standin: expected HOST COMMAND\n";
        return 255;
    }
    std::string host = rest[0];
    if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    const std::string& command = rest[1];
    std::ofstream(remotes + "/ssh.log", std::ios::app) << "host=" << host << " command=" << command << "\n";

    const auto space = command.find(' ');
    const std::string program = command.substr(0, space);
    std::string path;
    if (space == std::string::npos || (program != "git-receive-pack" && program != "git-upload-pack") ||
        !unquote(command.substr(space + 1), path)) {
        std::cerr << "ssh-standin: cannot run " << command << "\n";
        return 255;
    }
    if (host.empty() || host.find('/') != std::string::npos || path.empty() || path.starts_with('/') ||
        path.find("..") != std::string::npos) {
        std::cerr << "ssh-standin: refused " << host << ":" << path << "\n";
        return 255;
    }
    const std::string repository = remotes + "/" + host + "/" + path;
    const std::string subcommand = program.substr(4);
    execlp("git", "git", subcommand.c_str(), repository.c_str(), static_cast<char*>(nullptr));
    std::cerr << "ssh-standin: cannot run git\n";
    return 255;
}
