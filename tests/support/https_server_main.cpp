// vantoro-test-https-server CERT KEY PORT PORT_FILE SCRIPT_FILE CAPTURE_FILE
// The scripted test HTTPS server as a program of its own; see https_server.h.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/https_server.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: " << argv[0] << " CERT KEY PORT PORT_FILE SCRIPT_FILE CAPTURE_FILE\n";
        return 2;
    }
    std::vector<vantoro::test::ScriptStep> script;
    std::ifstream scriptFile(argv[5]);
    std::string error;
    if (!scriptFile || !vantoro::test::ParseScript(scriptFile, script, &error)) {
        std::cerr << argv[5] << ": " << (error.empty() ? "cannot read" : error) << "\n";
        return 2;
    }
    scriptFile.close();
    // Blocked before the server thread starts, so only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    vantoro::test::HttpsTestServer server;
    server.SetCaptureFile(argv[6]);
    const unsigned long port = std::stoul(argv[3]);
    if (port > 65535 || !server.Start(argv[1], argv[2], std::move(script),
                                      static_cast<std::uint16_t>(port), &error)) {
        std::cerr << "cannot start: " << error << "\n";
        return 1;
    }
    const std::string portFile = argv[4];
    {
        std::ofstream out(portFile + ".tmp");
        out << server.Port() << "\n";
    }
    std::rename((portFile + ".tmp").c_str(), portFile.c_str());

    int received = 0;
    sigwait(&signals, &received);
    server.Stop();
    return 0;
}
