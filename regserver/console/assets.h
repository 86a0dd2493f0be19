// The console's static files: its script, its style sheet, the web app manifest and the
// home-screen icons. All are part of the binary; none needs a session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantoro::regserver {

struct ConsoleAsset {
    std::string_view contentType;
    std::string_view body;
};

// The file served at `path` (e.g. "/admin/app.js"), or nullopt when there is none.
std::optional<ConsoleAsset> FindConsoleAsset(std::string_view path);

// The files' version: a hash of all their bytes, 16 hex digits. A URL that carries it
// ("/admin/app.css?v=...", AssetUrl) names those exact bytes, so a browser may keep them.
std::string_view AssetVersion();
std::string AssetUrl(std::string_view path);
// The Cache-Control of an answer to `target` (path and query) for a file.
std::string_view AssetCaching(std::string_view target);

std::string_view AdminScript();
std::string_view AdminStyle();
std::string_view AdminManifest();
// An icon's bytes by file name ("icon-192.png"), empty when there is no such icon; written
// at build time from regserver/console/icons/.
std::string_view EmbeddedIcon(std::string_view name);

}  // namespace vantoro::regserver
