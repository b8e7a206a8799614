#pragma once

// A seccomp filter that refuses making unix domain sockets (socket(AF_UNIX, …)) with EACCES, for kernels
// whose Landlock cannot confine connecting to a socket file. Without it a confined command could reach
// any named socket the user can: the session bus (and through it the keyring and the user's service
// manager), an SSH agent. socketpair() is a system call of its own and stays allowed, so the processes of
// one command still talk to each other.

#include <linux/filter.h>

namespace tavlen::core {

// The filter, built once; a child installs it with seccomp(SECCOMP_SET_MODE_FILTER) after no_new_privs.
// Any thread; the pointer stays valid for the whole process.
const sock_fprog& unix_socket_filter();

}  // namespace tavlen::core
