// Driver entries on Linux: one subdirectory per entry under the class directory, its
// values as files holding the raw bytes the registry values would hold.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "adapter/linux/sysroot.h"
#include "adapter/sources.h"

namespace vantoro {
namespace {

// Passed through SystemPath before each use, so a fixture tree can stand in for the system's own.
constexpr const char* kClassDirectory = "/etc/vantoro/Class/{4D36E972-E325-11CE-BFC1-08002BE10318}";

class DirectoryHandle {
  public:
    explicit DirectoryHandle(DIR* dir) : dir_(dir) {}
    ~DirectoryHandle() {
        if (dir_ != nullptr) {
            ::closedir(dir_);
        }
    }
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

// Reads with N as ReadSmallFile's limit, copies the bytes into field and sets length to their
// count; a failed read leaves both untouched, so length stays empty and the value counts as
// missing.
template <std::size_t N, typename T>
void ReadValue(const std::string& path, std::array<T, N>& field,
               std::optional<std::size_t>& length) {
    const auto bytes = ReadSmallFile(path, N);
    if (!bytes) {
        return;
    }
    std::memcpy(field.data(), bytes->data(), bytes->size());
    length = bytes->size();
}

class DirectoryDriverEntries final : public DriverEntrySource {
  public:
    // Rebuilds the entry list on every call. Names are sorted so that an index names the same
    // entry across Read and EntryName until the next Open. stat follows symbolic links, so a link
    // to a directory counts as an entry.
    bool Open() override {
        names_.clear();
        classPath_ = SystemPath(kClassDirectory);
        const DirectoryHandle dir(::opendir(classPath_.c_str()));
        if (dir.get() == nullptr) {
            return false;
        }
        while (const dirent* item = ::readdir(dir.get())) {
            const std::string name = item->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            struct stat info {};
            // Only subdirectories are entries, as only subkeys are on Windows.
            if (::stat((classPath_ + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                names_.push_back(name);
            }
        }
        std::sort(names_.begin(), names_.end());
        return true;
    }

    // Indexes the list from the last Open; before any Open the list is empty and index 0 is
    // already End.
    EntryRead Read(std::uint32_t index, DriverEntry& entry) override {
        if (index >= names_.size()) {
            return EntryRead::End;
        }
        const std::string entryPath = classPath_ + "/" + names_[index];
        {
            // The directory is opened only to check that it can be read, and it is closed again
            // before its values are read.
            const DirectoryHandle dir(::opendir(entryPath.c_str()));
            if (dir.get() == nullptr) {
                return EntryRead::Unreadable;
            }
        }
        ReadValue(entryPath + "/QzHwCapability", entry.capability, entry.capabilityLength);
        ReadValue(entryPath + "/NetCfgInstanceId", entry.adapterID, entry.adapterIDLength);
        return EntryRead::Entry;
    }

    std::string Where() const override { return SystemPath(kClassDirectory); }
    std::string EntryName(std::uint32_t index) const override {
        // An index past the list names the class directory instead.
        return index < names_.size() ? classPath_ + "/" + names_[index] : Where();
    }

  private:
    std::string classPath_;
    std::vector<std::string> names_;
};

}  // namespace

std::unique_ptr<DriverEntrySource> MakeSystemDriverEntries() {
    return std::make_unique<DirectoryDriverEntries>();
}

}  // namespace vantoro
