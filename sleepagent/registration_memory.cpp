#include "sleepagent/registration_memory.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vantoro {
namespace {

constexpr std::size_t kMostEntries = 64;

// Settings values hold no line break; a tab inside one would split its line wrongly, so
// it is kept as a space (the entry then matches nothing, which refuses an overwrite).
std::string Field(std::string value) {
    std::replace(value.begin(), value.end(), '\t', ' ');
    return value;
}

}  // namespace

RegistrationMemoryFile::Entries RegistrationMemoryFile::Read() const {
    Entries entries;
    std::ifstream in(path_, std::ios::binary);
    for (std::string line; entries.size() < kMostEntries && std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        }
    }
    return entries;
}

void RegistrationMemoryFile::Write(const Entries& entries) {
    std::filesystem::path temporary = path_;
    temporary += ".new";
    std::error_code error;
    std::filesystem::remove(temporary, error);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // Owner only before a byte of it is written.
        std::filesystem::permissions(
            temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            error);
        for (const auto& [server, id] : entries) {
            out << server << '\t' << id << '\n';
        }
        if (error || !out.flush()) {
            report_("cannot write " + temporary.string());
            std::filesystem::remove(temporary, error);
            return;
        }
    }
    std::filesystem::rename(temporary, path_, error);
    if (error) {
        report_("cannot write " + path_.string() + ": " + error.message());
        std::filesystem::remove(temporary, error);
    }
}

bool RegistrationMemoryFile::Holds(const std::string& server, const std::string& id) {
    const Entries entries = Read();
    return std::find(entries.begin(), entries.end(), std::make_pair(Field(server), Field(id))) !=
           entries.end();
}

void RegistrationMemoryFile::Remember(const std::string& server, const std::string& id) {
    Entries entries = Read();
    const auto entry = std::make_pair(Field(server), Field(id));
    if (std::find(entries.begin(), entries.end(), entry) != entries.end()) {
        return;
    }
    // The oldest goes first when the settings have changed very often.
    if (entries.size() >= kMostEntries) {
        entries.erase(entries.begin());
    }
    entries.push_back(entry);
    Write(entries);
}

void RegistrationMemoryFile::Forget(const std::string& server, const std::string& id) {
    Entries entries = Read();
    const auto kept =
        std::remove(entries.begin(), entries.end(), std::make_pair(Field(server), Field(id)));
    if (kept == entries.end()) {
        return;
    }
    entries.erase(kept, entries.end());
    Write(entries);
}

}  // namespace vantoro
