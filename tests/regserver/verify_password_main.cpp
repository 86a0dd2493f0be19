// vantoro-test-verify-password FILE PASSWORD: exit 0 when FILE (a console password file)
// verifies PASSWORD, 1 when it does not, 2 when the file is refused.
#include <cstdio>

#include "regserver/accounts/password.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: vantoro-test-verify-password FILE PASSWORD\n", stderr);
        return 2;
    }
    std::string error;
    const auto hash = vantoro::regserver::ReadPasswordFile(argv[1], error);
    if (!hash) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    return vantoro::regserver::VerifyPassword(*hash, argv[2]) ? 0 : 1;
}
