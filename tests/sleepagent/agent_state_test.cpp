// What the agent keeps and what it loads: its mark and its record of registrations are
// private, its new settings are read or refused, and a controller library is loaded only
// from a file and folder that nobody but root (or the agent's user) can change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "arming/linux/armed_marker_file.h"
#include "sleepagent/linux/controller_file.h"
#include "sleepagent/linux/mark_board.h"
#include "sleepagent/registration_memory.h"
#include "sleepagent/settings.h"
#include "tests/arming/private_bus.h"
#include "tests/support/test_certs.h"

namespace vantoro::test {
namespace {

using ::testing::HasSubstr;

// Keeps only the permission bits (set-user, set-group, sticky and rwx) and drops the file type, so
// a directory compares equal to 0700; a failed stat is reported as a failure naming the path, and
// the zeroed info then yields 0.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Sets VANTORO_SYSROOT for one test.
class Sysroot {
  public:
    // The temporary directory exists before the variable is set, so every path the agent code
    // builds from VANTORO_SYSROOT lands inside it.
    Sysroot() : dir_(MakeTempDir("agent-state")) {
        ::setenv("VANTORO_SYSROOT", dir_.Path().c_str(), 1);
    }
    // The destructor body runs before dir_ is removed, so the variable is gone first; a value set
    // before the test is not restored.
    ~Sysroot() { ::unsetenv("VANTORO_SYSROOT"); }
    std::string Path() const { return dir_.Path(); }

  private:
    RemovedAtEnd dir_;
};

TEST(AgentState, MarkIsPrivateAndNamesThisBoot) {
    const Sysroot root;
    const mode_t oldMask = ::umask(0);  // the modes may not rest on the umask
    // Mark creates the state folder under the sysroot and the armed file in it; the checks below
    // find both there.
    FileArmedMarker marker("agent");
    marker.Mark(u"wol.example.test", u"PC-42");
    ::umask(oldMask);
    const std::string folder = root.Path() + "/var/lib/vantoro-sleep-agent";
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(folder + "/armed"), 0600u);
    // ReadArmedMark takes no path, so it finds the file through VANTORO_SYSROOT as set by root.
    const std::optional<ArmedMarkRecord> mark = ReadArmedMark();
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->id, "PC-42");
    EXPECT_FALSE(mark->boot.empty());
    // The marking process is this test, still alive and on this boot, so the check holds.
    EXPECT_TRUE(MarkerProcessRuns(*mark));
    // A mark of another boot is a leftover, whatever process has its number now.
    ArmedMarkRecord earlier = *mark;
    earlier.boot = "00000000-0000-0000-0000-000000000000";
    EXPECT_FALSE(MarkerProcessRuns(earlier));
    marker.Clear();
    EXPECT_FALSE(std::filesystem::exists(folder + "/armed"));
}

TEST(AgentState, LooseFolderIsMadePrivateAgain) {
    const Sysroot root;
    const std::string folder = root.Path() + "/var/lib/vantoro-sleep-agent";
    std::filesystem::create_directories(folder);
    // Group and others can read and enter the folder, so MakePrivateFolder must tighten a folder
    // that already exists, not only create one at 0700.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    std::string error;
    ASSERT_TRUE(MakePrivateFolder(folder, error)) << error;
    EXPECT_EQ(ModeOf(folder), 0700u);
}

TEST(AgentState, RegistrationsAreRememberedPrivatelyUntilForgotten) {
    const Sysroot root;
    std::string error;
    // The folder has to exist before anything is remembered; the unwritable case below shows that
    // a missing folder is reported, not created.
    ASSERT_TRUE(MakePrivateFolder(root.Path() + "/var/lib/vantoro-sleep-agent", error)) << error;
    const mode_t oldMask = ::umask(0);
    std::vector<std::string> reports;
    // Each problem the memory meets reaches this callback as one line; collecting them lets the
    // test require that none came.
    RegistrationMemoryFile memory(RegistrationsPath(),
                                  [&](std::string_view line) { reports.emplace_back(line); });
    memory.Remember("wol.example.test", "PC-42");
    memory.Remember("other.example.test", "PC 7");
    // Remembering a pair a second time adds no line: the file holds two entries, in the order
    // first remembered, separated by a tab, and the space in "PC 7" is kept.
    memory.Remember("wol.example.test", "PC-42");
    ::umask(oldMask);
    EXPECT_EQ(ModeOf(RegistrationsPath()), 0600u);
    EXPECT_EQ(ReadWholeFile(RegistrationsPath()),
              "wol.example.test\tPC-42\nother.example.test\tPC 7\n");

    // Read afresh, as the next agent would.
    RegistrationMemoryFile again(RegistrationsPath(), [](std::string_view) {});
    EXPECT_TRUE(again.Holds("wol.example.test", "PC-42"));
    // Holds matches server and id as a pair: the same server with another id, or another server
    // with the same id, is not held.
    EXPECT_FALSE(again.Holds("wol.example.test", "PC-7"));
    EXPECT_FALSE(again.Holds("other.example.test", "PC-42"));
    // Forget removes only that pair; the other entry is still held afterwards.
    again.Forget("wol.example.test", "PC-42");
    EXPECT_FALSE(again.Holds("wol.example.test", "PC-42"));
    EXPECT_TRUE(again.Holds("other.example.test", "PC 7"));
    EXPECT_TRUE(reports.empty());
}

TEST(AgentState, UnwritableRecordIsReported) {
    std::vector<std::string> reports;
    // The parent folder does not exist, so every write to this path fails.
    RegistrationMemoryFile memory("/nonexistent/registrations",
                                  [&](std::string_view line) { reports.emplace_back(line); });
    memory.Remember("wol.example.test", "PC-42");
    // One failed Remember gives exactly one report naming the path, and the pair is not held
    // afterwards either.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], HasSubstr("cannot write /nonexistent/registrations"));
    EXPECT_FALSE(memory.Holds("wol.example.test", "PC-42"));
}

TEST(AgentSettings, ControllerLibraryAndOverwriteAreReadOrRefused) {
    struct Case {
        const char* text;
        const char* library;  // null: refused with `error`
        bool overwrite;
        const char* error;
    };
    // Without controller_library the value is the empty string and overwrite is false; a refusal
    // names the 1-based line of the bad setting.
    for (const Case& c :
         {Case{"server = a\nid = b\n", "", false, ""},
          Case{"server = a\nid = b\ncontroller_library = /usr/lib/x/libVantoroDLL.so\n"
               "overwrite = yes\n",
               "/usr/lib/x/libVantoroDLL.so", true, ""},
          Case{"server = a\nid = b\ncontroller_library = libVantoroDLL.so\n", nullptr, false,
               "line 3: controller_library must be an absolute path"},
          Case{"server = a\nid = b\noverwrite = always\n", nullptr, false,
               "line 3: overwrite must be yes or no"}}) {
        std::string error;
        const std::optional<AgentSettings> settings = ParseSettings(c.text, error);
        if (c.library == nullptr) {
            EXPECT_FALSE(settings) << c.text;
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_TRUE(settings) << error;
        EXPECT_EQ(settings->controllerLibrary, c.library);
        EXPECT_EQ(settings->overwrite, c.overwrite);
    }
}

// The library is judged as the settings file is: its file and its folder.
struct LibraryCase {
    const char* name;
    mode_t fileMode;
    mode_t folderMode;
    uid_t fileOwner;   // 0 keeps the test's own
    bool link;         // the setting names a symbolic link to the file
    const char* says;  // null: loaded
};

// Lets gtest show the case name rather than the struct's raw bytes in failure messages.
void PrintTo(const LibraryCase& c, std::ostream* out) {
    *out << c.name;
}

class ControllerLibraryFile : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(ControllerLibraryFile, IsLoadedOnlyWhenNobodyElseCouldHaveChangedIt) {
    const LibraryCase& c = GetParam();
    // Only a case that gives the file to another user needs root; a fileOwner of 0 means the owner
    // is left alone, not that root owns it.
    if (c.fileOwner != 0 && ::geteuid() != 0) {
        GTEST_SKIP() << "giving the file away needs root";
    }
    const RemovedAtEnd dir(MakeTempDir("agent-library"));
    const std::string folder = dir.Path() + "/lib";
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/libVantoroDLL.so";
    // The copy belongs to the test's own user, which the Safe case needs in order to load.
    std::filesystem::copy_file(VANTORO_SUBSTITUTE_LIBRARY, file);
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    // The folder mode is set after the file is in place, so a mode like 0757 affects only the
    // check, not the setup.
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    if (c.fileOwner != 0) {
        ASSERT_EQ(::chown(file.c_str(), c.fileOwner, static_cast<gid_t>(-1)), 0);
    }
    // named is what the setting would hold; with link it is a symlink in the same folder pointing
    // at the real file, so only the link differs from Safe.
    std::string named = file;
    if (c.link) {
        named = folder + "/libVantoro-link.so";
        std::filesystem::create_symlink(file, named);
    }
    std::string problem;
    // A controller comes back in every case, refused or not; problem stays empty on success and
    // says why otherwise.
    const std::unique_ptr<Controller> controller = LoadControllerFile(named, problem);
    ASSERT_TRUE(controller);
    if (c.says == nullptr) {
        EXPECT_EQ(problem, "");
        // An answer of 0 shows the real library was loaded and called.
        EXPECT_EQ(controller->InitSp(MacAddress{}), 0);  // the substitute accepts
        return;
    }
    // Every refusal starts with the setting's name and the path as given, the link's path
    // included.
    EXPECT_THAT(problem, HasSubstr("controller_library " + named + ": "));
    EXPECT_THAT(problem, HasSubstr(c.says));
    // A nonzero answer shows that a controller that refuses was returned in place of the library.
    EXPECT_NE(controller->InitSp(MacAddress{}), 0);  // a refusing stand-in
}

// The last argument names each instance by its case name, such as
// Cases/ControllerLibraryFile.Safe.
INSTANTIATE_TEST_SUITE_P(Cases, ControllerLibraryFile,
                         ::testing::Values(LibraryCase{"Safe", 0644, 0755, 0, false, nullptr},
                                           LibraryCase{"FileGroupWritable", 0664, 0755, 0, false,
                                                       "is writable by its group or others"},
                                           LibraryCase{"FolderOthersWritable", 0644, 0757, 0, false,
                                                       "its folder " /* then the folder's path */},
                                           LibraryCase{"FileSomeoneElses", 0644, 0755, 4242, false,
                                                       "owned by user 4242"},
                                           LibraryCase{"SymbolicLink", 0644, 0755, 0, true,
                                                       "it is a symbolic link"}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ControllerLibraryFile, MissingFileOrFolderIsNamed) {
    std::string problem;
    // The folder is checked before the file, so a missing folder is named as such.
    LoadControllerFile("/nonexistent/libVantoroDLL.so", problem);
    EXPECT_EQ(problem,
              "controller_library /nonexistent/libVantoroDLL.so: its folder cannot be opened: No "
              "such file or directory");
    const RemovedAtEnd dir(MakeTempDir("agent-library"));
    // The folder exists but the file does not, so the message has no folder part.
    LoadControllerFile(dir.Path() + "/libVantoroDLL.so", problem);
    EXPECT_EQ(problem,
              "controller_library " + dir.Path() + "/libVantoroDLL.so: No such file or directory");
}

}  // namespace
}  // namespace vantoro::test
