// What registrations this computer's agent made and has not withdrawn, so that an
// "IDExist" answer for one of them may be overwritten without asking anybody: the agent
// has no user to ask, and must not take over another computer's registration.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantoro {

class RegistrationMemory {
  public:
    virtual ~RegistrationMemory() = default;
    // Whether this computer registered `id` at `server` (UTF-8, as the settings hold them)
    // and has not withdrawn it since.
    virtual bool Holds(const std::string& server, const std::string& id) = 0;
    virtual void Remember(const std::string& server, const std::string& id) = 0;
    virtual void Forget(const std::string& server, const std::string& id) = 0;
};

// A file of lines "server<TAB>id", replaced whole on every change and readable by its
// owner only (it names the computer). An unreadable file remembers nothing, which only
// costs an overwrite the settings must then allow.
class RegistrationMemoryFile final : public RegistrationMemory {
  public:
    // `report` takes a line when the file cannot be written.
    RegistrationMemoryFile(std::filesystem::path path, std::function<void(std::string_view)> report)
        : path_(std::move(path)), report_(std::move(report)) {}
    bool Holds(const std::string& server, const std::string& id) override;
    void Remember(const std::string& server, const std::string& id) override;
    void Forget(const std::string& server, const std::string& id) override;

  private:
    using Entries = std::vector<std::pair<std::string, std::string>>;
    Entries Read() const;
    void Write(const Entries& entries);

    std::filesystem::path path_;
    std::function<void(std::string_view)> report_;
};

}  // namespace vantoro
