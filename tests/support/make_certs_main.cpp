// vantoro-test-make-certs DIR: the test certificates of test_certs.h, for scripts.
#include <iostream>
#include <string>

#include "tests/support/test_certs.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " DIR\n";
        return 2;
    }
    std::string error;
    if (!vantoro::test::MakeTestCerts(argv[1], &error)) {
        std::cerr << error << "\n";
        return 1;
    }
    return 0;
}
