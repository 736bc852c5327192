// tools::WriteFileAtomically: the file is replaced whole or not at all, and nothing else beside
// it is touched.
#include "tools/common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/program_run.h"

namespace {

using testing_support::ReadWholeFile;
using testing_support::ScratchDirectory;

std::set<std::string> Names(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(WriteFileAtomicallyTest, LeavesFilesNamedLikeItsTemporaryAlone) {
    const ScratchDirectory directory;
    const std::filesystem::path target = directory.Path() / "out.reg";
    // Files at the names a writer of this process might pick, one a hard link to another file:
    // none of them may be truncated or replaced.
    const std::string pid = std::to_string(::getpid());
    const std::filesystem::path other = directory.Write("other", "keep me");
    std::filesystem::create_hard_link(other, directory.Path() / ("out.reg.tmp-" + pid));
    for (int n = 0; n < 4; ++n) {
        directory.Write("out.reg.tmp-" + pid + "-" + std::to_string(n), "mine");
    }
    const std::set<std::string> before = Names(directory.Path());

    std::string error;
    ASSERT_TRUE(tools::WriteFileAtomically(target, "first", error)) << error;
    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(tools::WriteFileAtomically(target, "second", error)) << error;

    EXPECT_EQ(ReadWholeFile(target), "second");
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    std::set<std::string> after = Names(directory.Path());
    after.erase("out.reg");
    EXPECT_EQ(after, before);
    EXPECT_EQ(ReadWholeFile(other), "keep me");
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(
            ReadWholeFile(directory.Path() / ("out.reg.tmp-" + pid + "-" + std::to_string(n))),
            "mine");
    }
}

TEST(WriteFileAtomicallyTest, AFailureNamesTheFileAndLeavesNoTemporary) {
    const ScratchDirectory directory;
    const struct {
        std::filesystem::path target;
        std::string message;
    } cases[] = {
        // The rename fails: a folder is in the way.
        {directory.Path() / "folder", "folder: cannot replace the file: Is a directory"},
        // The temporary file cannot be made.
        {directory.Path() / "missing" / "out.reg",
         "cannot create the temporary file: No such file or directory"},
    };
    std::filesystem::create_directory(directory.Path() / "folder");
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(tools::WriteFileAtomically(c.target, "bytes", error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.rfind(c.target.string(), 0), 0u) << error;
    }
    EXPECT_EQ(Names(directory.Path()), std::set<std::string>{"folder"});
    EXPECT_TRUE(std::filesystem::is_empty(directory.Path() / "folder"));
}

}  // namespace
