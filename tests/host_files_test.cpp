// Drive letters to host directories, the current directory of each drive,
// and how completed full names are found among host entries.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/host_files.h"
#include "platform/sjis.h"
#include "system/run_error.h"

namespace jw {
namespace {

namespace fs = std::filesystem;

std::string sjis(const char* utf8) { return utf8_to_sjis(utf8).value(); }

class HostFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/jwcolor-host-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = fs::canonical(pattern);
    }
    void TearDown() override { fs::remove_all(root); }

    Drives drives_for(const fs::path& start) {
        return drives_from_environment(start.string(), [this](const char* name) -> const char* {
            auto it = environment.find(name);
            return it == environment.end() ? nullptr : it->second.c_str();
        });
    }

    void touch(const fs::path& path) { std::ofstream(path) << "x"; }

    fs::path root;
    std::map<std::string, std::string> environment;
};

TEST_F(HostFiles, DriveCIsTheStartDirectoryUnlessTheEnvironmentNamesAnother) {
    fs::create_directories(root / "other");
    Drives d = drives_for(root);
    EXPECT_EQ(d.current_drive, 'C');
    EXPECT_EQ(d.directory.at('C'), root.string());
    EXPECT_EQ(d.directory.size(), 1u);
    EXPECT_EQ(current_directory_of(d, 'C'), Text("\\"));
    EXPECT_EQ(current_directory_of(d, 'D'), std::nullopt);

    environment["JWCOLOR_DRIVE_C"] = (root / "other").string();
    environment["JWCOLOR_DRIVE_D"] = root.string();
    environment["JWCOLOR_DRIVE_E"] = (root / "missing").string();
    touch(root / "file");
    environment["JWCOLOR_DRIVE_F"] = (root / "file").string();
    d = drives_for(root);
    EXPECT_EQ(d.directory.at('C'), (root / "other").string());
    EXPECT_EQ(d.directory.at('D'), root.string());
    EXPECT_FALSE(d.directory.count('E'));
    EXPECT_FALSE(d.directory.count('F'));
    // Started above drive C: its top is its current directory.
    EXPECT_EQ(current_directory_of(d, 'C'), Text("\\"));
}

TEST_F(HostFiles, CurrentDirectoryIsTheWorkingDirectoryBelowTheDrive) {
    fs::create_directories(root / "work" / "sub");
    fs::create_directories(root / "longdirectoryname");
    fs::create_directories(root / "作業");
    fs::create_directories(root / "Case");
    fs::create_directories(root / "CASE");
    fs::create_directories(root / "a.b.c");
    environment["JWCOLOR_DRIVE_C"] = root.string();
    environment["JWCOLOR_DRIVE_D"] = (root / "work").string();

    Drives d = drives_for(root / "work" / "sub");
    EXPECT_EQ(current_directory_of(d, 'C'), Text("\\WORK\\SUB\\"));
    EXPECT_EQ(current_directory_of(d, 'D'), Text("\\SUB\\"));
    EXPECT_EQ(current_directory_of(drives_for(root / "作業"), 'C'), Text("\\" + sjis("作業") + "\\"));
    // Paths no 8.3 name can reach again leave the drive at its top.
    EXPECT_EQ(current_directory_of(drives_for(root / "longdirectoryname"), 'C'), Text("\\"));
    EXPECT_EQ(current_directory_of(drives_for(root / "a.b.c"), 'C'), Text("\\"));
    EXPECT_EQ(current_directory_of(drives_for(root / "CASE"), 'C'), Text("\\CASE\\"));
    EXPECT_EQ(current_directory_of(drives_for(root / "Case"), 'C'), Text("\\"));  // \CASE\ finds CASE
}

TEST_F(HostFiles, ComponentsMatchWithoutRegardToCaseAndExactWins) {
    fs::create_directories(root / "Work");
    touch(root / "Work" / "plan.jwc");
    touch(root / "Work" / "Plan.jwc");
    touch(root / "Work" / "PLAN.JWC");
    touch(root / "Work" / "only.jwc");
    touch(root / "Work" / "Only.JWC");
    touch(root / "Work" / "longfilename.jwc");
    Drives d;
    d.directory['C'] = root.string();

    HostPath p = *find_host_path(d, "C:\\WORK\\PLAN.JWC");
    EXPECT_TRUE(p.exists);
    EXPECT_EQ(p.path, (root / "Work" / "PLAN.JWC").string());
    p = *find_host_path(d, "C:/WORK/ONLY.JWC");
    EXPECT_EQ(p.path, (root / "Work" / "Only.JWC").string());  // first in byte order

    p = *find_host_path(d, "C:\\WORK\\LONGFILE.JWC");
    EXPECT_FALSE(p.exists);
    EXPECT_TRUE(p.directory_exists);
    EXPECT_EQ(p.path, (root / "Work" / "LONGFILE.JWC").string());
    EXPECT_EQ(p.directory, (root / "Work").string());

    p = *find_host_path(d, "C:\\NOSUCH\\PLAN.JWC");
    EXPECT_FALSE(p.directory_exists);
    p = *find_host_path(d, "C:\\WORK\\PLAN.JWC\\X");
    EXPECT_FALSE(p.directory_exists);
    p = *find_host_path(d, "C:\\WORK\\PLAN.JWC\\");   // a file named as a directory
    EXPECT_FALSE(p.directory_exists);
    EXPECT_FALSE(p.exists);

    p = *find_host_path(d, "C:\\WORK\\");
    EXPECT_TRUE(p.exists);
    EXPECT_EQ(p.path, (root / "Work").string());

    EXPECT_EQ(find_host_path(d, "Q:\\PLAN.JWC"), std::nullopt);  // the file layer makes it 68
}

// A name found by its own bytes carries what a stat of it says, so that
// its opening need not look again; a symbolic link, whose stat is its
// target's, and a name found by listing carry nothing.
TEST_F(HostFiles, AnEntryFoundByItsNameCarriesItsStat) {
    std::ofstream(root / "PLAN.JWC") << "twelve bytes";
    fs::create_symlink(root / "PLAN.JWC", root / "LINK.JWC");
    touch(root / "lower.jwc");
    Drives d;
    d.directory['C'] = root.string();

    HostPath p = *find_host_path(d, "C:\\PLAN.JWC");
    ASSERT_TRUE(p.looked);
    EXPECT_TRUE(S_ISREG(p.st.st_mode));
    EXPECT_EQ(p.st.st_size, 12);
    EXPECT_FALSE(find_host_path(d, "C:\\LINK.JWC")->looked);
    p = *find_host_path(d, "C:\\LOWER.JWC");
    EXPECT_TRUE(p.exists);
    EXPECT_FALSE(p.looked);
    EXPECT_FALSE(find_host_path(d, "C:\\NONE.JWC")->looked);
}

TEST_F(HostFiles, DoubleByteCharactersMatchByteForByte) {
    // Fullwidth "ｂ" (0x82 0x82) and "Ｂ" (0x82 0x61): the trail 0x61 is the
    // letter a but is no letter here.
    EXPECT_TRUE(names_match("plan.jwc", "PLAN.JWC"));
    EXPECT_FALSE(names_match("\x82\x61", "\x82\x41"));
    EXPECT_TRUE(names_match("\x82\x61x", "\x82\x61X"));
    EXPECT_FALSE(names_match("\x82\x61", "\x82\x81"));

    touch(root / "図面.jwc");
    touch(root / "表.jwc");  // 0x95 0x5C in Shift JIS
    Drives d;
    d.directory['C'] = root.string();
    EXPECT_EQ(find_host_path(d, "C:\\" + sjis("図面") + ".JWC")->path, (root / "図面.jwc").string());
    HostPath p = *find_host_path(d, "C:\\" + sjis("表") + ".JWC");
    EXPECT_TRUE(p.exists);
    EXPECT_EQ(p.path, (root / "表.jwc").string());

    // A name on disk in Shift JIS, as copied from a DOS disk, is found by
    // the same typed name, in either case.
    touch(root / (sjis("平面") + ".jwc"));
    p = *find_host_path(d, "C:\\" + sjis("平面") + ".JWC");
    EXPECT_TRUE(p.exists);
    EXPECT_EQ(p.path, (root / (sjis("平面") + ".jwc")).string());
}

}  // namespace
}  // namespace jw
