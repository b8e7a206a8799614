#include "core/socket_filter.hpp"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace tavlen::core {
namespace {

constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
// A system call of an architecture this filter does not know: it cannot be told apart, so it fails.
constexpr std::uint32_t kUnknownArchitecture = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

// Where the kernel can run programs of another architecture, their socket calls have other numbers and
// are checked there too: the 32-bit x86 and arm programs on 64-bit kernels, and x32's numbers (the
// native number with bit 30 set, under the native architecture). The 32-bit x86 socketcall() passes its
// arguments in memory the filter cannot read, so it is refused whole; glibc uses socket() itself there
// since kernel 4.3.
struct Architecture {
    std::uint32_t audit_arch;
    int socket_nr;
    int socket_nr_alias;  // -1: none
    int socketcall_nr;    // -1: none
};

#if defined(__x86_64__)
constexpr Architecture kArchitectures[] = {
    {AUDIT_ARCH_X86_64, SYS_socket, 0x40000000 | SYS_socket, -1},
    {AUDIT_ARCH_I386, 359, -1, 102},
};
#elif defined(__aarch64__)
constexpr Architecture kArchitectures[] = {
    {AUDIT_ARCH_AARCH64, SYS_socket, -1, -1},
    {AUDIT_ARCH_ARM, 281, -1, 102},
};
#else
#error "the unix socket filter needs this architecture's audit and socket numbers"
#endif

std::vector<sock_filter> build() {
    std::vector<sock_filter> code;
    const auto stmt = [&](std::uint16_t op, std::uint32_t k) { code.push_back(BPF_STMT(op, k)); };
    const auto jump = [&](std::uint16_t op, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
        code.push_back(BPF_JUMP(op, k, jt, jf));
    };
    const std::uint32_t arch_at = offsetof(seccomp_data, arch);
    const std::uint32_t nr_at = offsetof(seccomp_data, nr);
    // The low 32 bits of the first argument: the address family is an int.
    const std::uint32_t family_at = offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);

    for (const Architecture& a : kArchitectures) {
        // Each block: skip it unless the architecture matches; then the socket numbers lead to the family
        // check, socketcall is refused, anything else is allowed.
        std::vector<sock_filter> block;
        const auto bstmt = [&](std::uint16_t op, std::uint32_t k) { block.push_back(BPF_STMT(op, k)); };
        const auto bjump = [&](std::uint16_t op, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
            block.push_back(BPF_JUMP(op, k, jt, jf));
        };
        bstmt(BPF_LD | BPF_W | BPF_ABS, nr_at);
        if (a.socketcall_nr >= 0) {
            bjump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(a.socketcall_nr), 0, 1);
            bstmt(BPF_RET | BPF_K, kRefuse);
        }
        if (a.socket_nr_alias >= 0) {
            // An alias number: go on to the family check (two below), else fall to the next test.
            bjump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(a.socket_nr_alias), 2, 0);
        }
        bjump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(a.socket_nr), 1, 0);
        bstmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        bstmt(BPF_LD | BPF_W | BPF_ABS, family_at);
        bjump(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1);
        bstmt(BPF_RET | BPF_K, kRefuse);
        bstmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);

        stmt(BPF_LD | BPF_W | BPF_ABS, arch_at);
        jump(BPF_JMP | BPF_JEQ | BPF_K, a.audit_arch, 0, static_cast<std::uint8_t>(block.size()));
        code.insert(code.end(), block.begin(), block.end());
    }
    stmt(BPF_RET | BPF_K, kUnknownArchitecture);
    return code;
}

}  // namespace

const sock_fprog& unix_socket_filter() {
    static const std::vector<sock_filter> code = build();
    static const sock_fprog program{static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
    return program;
}

}  // namespace tavlen::core
