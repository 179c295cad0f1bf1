// The client's single-instance lock when it cannot be made: the program says why, on standard error and, in
// Chinese as every log text is, in its log, and ends with a failure code at once instead of idling without
// its engine.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "qelplat/mutex.h"
#include "test_support.h"

namespace {

class InstanceLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qeltest::FileExists(std::string(QEL_BIN_DIR) + "/Tavrin.exe"));
    // The program with a log configuration of its own, run from a folder of its own.
    qeltest::RunCommand("cp " + std::string(QEL_BIN_DIR) + "/Tavrin.exe " + dir.file("Tavrin.exe"));
    qeltest::WriteFileLogConfig(dir.path());
    ASSERT_EQ(mkdir(dir.file("state").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("state/qel").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("registry").c_str(), 0700), 0);
  }

  // Runs the client; its exit code, with standard error in *err.
  int Run(std::string* err) {
    std::string cmd = "cd / && env -u DISPLAY XDG_STATE_HOME=" + dir.file("state") + " XDG_CACHE_HOME=" + dir.file("cache") +
                      " QEL_REGISTRY_DIR=" + dir.file("registry") + " LD_LIBRARY_PATH=" + QEL_BIN_DIR +
                      " timeout 60 " + dir.file("Tavrin.exe") + " 2>" + dir.file("stderr") + " >/dev/null";
    int code = qeltest::RunCommand("(" + cmd + ")");
    *err = qeltest::ReadFile(dir.file("stderr"));
    return code;
  }

  std::string Log() { return qeltest::FileExists(dir.file("out.log")) ? qeltest::ReadFile(dir.file("out.log")) : ""; }

  qeltest::TempDir dir{"instancelock"};
};

const char kEnds[] = "无法创建单实例锁QEL_Tavrin，程序退出：";

TEST_F(InstanceLock, ALockPathThatIsAFolderEndsTheClientWithItsReason) {
  std::string lock = dir.file("state/qel/" + qelplat::LockFileName("QEL_Tavrin"));
  ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
  std::string err;
  EXPECT_EQ(Run(&err), 1);
  EXPECT_EQ(err, std::string(kEnds) + lock + " is a folder, not a plain file\n");
  EXPECT_NE(Log().find("[ERROR] " + std::string(kEnds) + lock + "，原因：是目录，不是普通文件\n"), std::string::npos) << Log();
}

TEST_F(InstanceLock, ALockPathThatIsASymbolicLinkEndsTheClientWithItsReason) {
  std::string lock = dir.file("state/qel/" + qelplat::LockFileName("QEL_Tavrin"));
  ASSERT_EQ(symlink(dir.file("target").c_str(), lock.c_str()), 0);
  std::string err;
  EXPECT_EQ(Run(&err), 1);
  EXPECT_EQ(err, std::string(kEnds) + lock + " is a symbolic link, not a plain file\n");
  EXPECT_NE(Log().find("[ERROR] " + std::string(kEnds) + lock + "，原因：是符号链接，不是普通文件\n"), std::string::npos) << Log();
  EXPECT_FALSE(qeltest::FileExists(dir.file("target")));
}

// A lock folder others may write to is never passed over for another folder, where a copy started once it
// is mended would not meet this one: the client ends and says why, and where locks lie.
TEST_F(InstanceLock, ALockFolderOthersMayWriteToEndsTheClientInsteadOfLockingElsewhere) {
  ASSERT_EQ(chmod(dir.file("state/qel").c_str(), 0777), 0);
  std::string err;
  EXPECT_EQ(Run(&err), 1);
  EXPECT_EQ(err, std::string(kEnds) + "locks lie only in ${XDG_STATE_HOME:-~/.local/state}/qel: " +
                     dir.file("state/qel") + " may be written by others (mode 0777)\n");
  EXPECT_NE(Log().find("[ERROR] " + std::string(kEnds) + "单实例锁只能位于${XDG_STATE_HOME:-~/.local/state}/qel：" +
                       dir.file("state/qel") + "，原因：组或其他用户可写（权限0777）\n"),
            std::string::npos)
      << Log();
}

}  // namespace
