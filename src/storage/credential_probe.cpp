// Test helper: runs one credential operation against the Secret Service of the session bus it finds,
// so the tests can drive the real store inside a private D-Bus session of their own.
//   credential_probe get ACCOUNT | set ACCOUNT SECRET | delete ACCOUNT
// Prints "ok", "none", "value:<secret>" or "error:<text>"; exits 1 on an error.

#include <cstdio>
#include <string>
#include <string_view>

#include "storage/credentials.hpp"

using namespace tavlen::storage;

int main(int argc, char** argv) {
    const std::string_view op = argc > 2 ? argv[1] : "";
    auto fail = [](const CredentialError& e) {
        std::printf("error:%s\n", format_credential_error(e).c_str());
        return 1;
    };
    if (op == "get" && argc == 3) {
        auto r = get_credential(argv[2]);
        if (!r) return fail(r.error());
        std::printf(*r ? "value:%s\n" : "none\n", r->value_or("").c_str());
        return 0;
    }
    if ((op == "set" && argc == 4) || (op == "delete" && argc == 3)) {
        auto r = op == "set" ? set_credential(argv[2], argv[3]) : delete_credential(argv[2]);
        if (!r) return fail(r.error());
        std::printf("ok\n");
        return 0;
    }
    std::fprintf(stderr, "usage: credential_probe get ACCOUNT | set ACCOUNT SECRET | delete ACCOUNT\n");
    return 2;
}
