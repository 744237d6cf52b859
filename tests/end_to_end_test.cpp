// The built program as a user runs it: in a copy of examples/, with answers
// piped in, and in a tmux pane of 80 x 25 with the keys typed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/drawing_records.h"
#include "support/program_drawings.h"

namespace jw {
namespace {

using testing::Bytes;

std::string examples_dir() { return std::string(JWCOLOR_SOURCE_DIR) + "/examples"; }

// A scratch directory holding a copy of the examples.
struct ExampleCopy {
    test::TempDrive drive;
    ExampleCopy() {
        for (const char* name : {"SAMPLE.JWC", "SAMPLEF.JWC", "COLOR.DAT"}) {
            const Bytes bytes = testing::read_file_bytes(examples_dir() + "/" + name);
            drive.write(name, std::string(bytes.begin(), bytes.end()));
        }
    }
    Bytes bytes(const std::string& name) const {
        const std::string s = drive.read(name);
        return Bytes(s.begin(), s.end());
    }
};

// Runs a shell command in the directory and returns its exit status.
int run_in(const std::string& directory, const std::string& command) {
    const std::string line = "cd '" + directory + "' && " + command;
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string binary = JWCOLOR_BINARY;

TEST(PipedAnswers, ConvertsTheSampleAndExitsZero) {
    ExampleCopy copy;
    const Bytes before = copy.bytes("SAMPLE.JWC");
    const int status =
        run_in(copy.drive.directory, "printf 'SAMPLE\\n2\\n1\\n3\\ne\\n3\\n' | '" + binary + "' > out.txt 2>&1");
    EXPECT_EQ(status, 0);
    const std::uint8_t targets[6] = {3, 2, 3, 4, 5, 6};
    EXPECT_EQ(copy.bytes("SAMPLE.JWC"),
              testing::expected_conversion(before, testing::parse_drawing(before), targets));
    EXPECT_EQ(copy.bytes("SAMPLEF.JWC"), testing::read_file_bytes(examples_dir() + "/SAMPLEF.JWC"));
    EXPECT_EQ(copy.bytes("COLOR.DAT"), testing::read_file_bytes(examples_dir() + "/COLOR.DAT"));
}

TEST(PipedAnswers, EndsOfRunAndTheirStatuses) {
    ExampleCopy copy;
    const Bytes before = copy.bytes("SAMPLEF.JWC");
    // A missing drawing: error 53, its report on standard output.
    EXPECT_EQ(run_in(copy.drive.directory, "printf 'NOSUCH\\n' | '" + binary + "' > out.txt 2>&1"), 53);
    EXPECT_NE(copy.drive.read("out.txt").find("(ERR=53)\r\nmodule=TELMORA  at address "), std::string::npos);
    // Answers that run out before the menu is confirmed: a break, nothing written.
    EXPECT_EQ(run_in(copy.drive.directory, "printf 'SAMPLEF\\n2\\n1\\n3\\n' | '" + binary + "' > out.txt 2>&1"),
              130);
    EXPECT_NE(copy.drive.read("out.txt").find("*Break*"), std::string::npos);
    EXPECT_EQ(copy.bytes("SAMPLEF.JWC"), before);
    // The environment dialog writes COLOR.DAT as six number lines.
    EXPECT_EQ(run_in(copy.drive.directory, "printf 'SAMPLEF\\n1\\n2\\n4\\ne\\n3\\n' | '" + binary + "' > out.txt 2>&1"),
              0);
    EXPECT_EQ(copy.drive.read("COLOR.DAT"), "5\r\n4\r\n3\r\n4\r\n6\r\n7\r\n");
    EXPECT_EQ(copy.bytes("SAMPLEF.JWC"), before);
}

}  // namespace
}  // namespace jw
