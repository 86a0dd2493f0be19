// The command line's exit statuses, as every program of the project answers them: 0 after
// --help and --version, 2 after a usage error (CLI11's own codes are its error numbers).
#pragma once

#include <CLI/CLI.hpp>
#include <optional>

namespace vantoro::proxy {

// Parses argv into `app`; nullopt to go on, else the status to exit with at once.
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    return std::nullopt;
}

}  // namespace vantoro::proxy
