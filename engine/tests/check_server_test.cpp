// The update check against a real server: nginx serves the answer as a static file and logs the exact
// query; the scripted server gives the bad answers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Globals.h"
#include "ProductInfo.h"
#include "engine_test_support.h"
#include "nginx_server.h"
#include "package_support.h"
#include "scripted_server.h"

namespace {

using enginetest::CLogCapture;

// Product callbacks can arrive from the check's thread and from the download's progress path, so
// the recorded list is only touched under this lock.
std::mutex g_lock;
std::vector<std::string> g_messages;

// Each message is kept as "type text". Status and fatal messages carry a C string. An update-ready
// message carries the record, flattened to its code, new version, package file and package URL.
// Any other type leaves only the number and a space. The tests count update-ready messages by the
// prefix "3 ".
void Capture(EMsgType type, void* payload) {
  std::string text = std::to_string(type) + " ";
  if (type == EMSG_STATUS || type == EMSG_FATAL) text += static_cast<const char*>(payload);
  if (type == EMSG_UPDATE_READY) {
    auto* rec = static_cast<TProductInfo*>(payload);
    text += std::string(rec->code) + " " + rec->update_info->new_version + " " + rec->update_info->package_file +
            " " + rec->update_info->package_url;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  g_messages.push_back(text);
}

// Descriptors held to keep the process at its open-file limit (lowered to 256).
std::vector<int> g_taken;

// The soft limit drops to 256 and the hard limit is kept, as getrlimit fills it in; the braces
// only matter if getrlimit fails. dup(0) then runs until it fails, so no descriptor is free, and
// g_taken remembers each one for release.
void TakeEveryDescriptor() {
  rlimit limit{256, 256};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 256;
  setrlimit(RLIMIT_NOFILE, &limit);
  for (int fd; (fd = dup(0)) >= 0;) g_taken.push_back(fd);
}

// No descriptor is left for the check's first attempt, nor for its download's first attempt; each failure
// gives them back.
void StarveEachFirstAttempt(EMsgType type, void* payload) {
  // Every message is recorded before any descriptor work, so the starved attempts still show up in
  // the output.
  Capture(type, payload);
  if (type != EMSG_STATUS) return;
  const char* text = static_cast<const char*>(payload);
  // Download sends an attempt's status before DownloadOnce, so taking every descriptor here
  // starves the attempt that follows.
  if (strstr(text, "开始第1/")) TakeEveryDescriptor();
  // Descriptors are given back only on a connection-failure or size-mismatch status, so the second
  // attempt of the check and of the download has room to run.
  if (!strstr(text, "连接服务器失败") && !strstr(text, "文件大小不正确")) return;
  for (int fd : g_taken) close(fd);
  g_taken.clear();
}

// This returns a snapshot copy, so callers can iterate while callbacks still push under the lock.
std::vector<std::string> Messages() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_messages;
}

int Count(const std::string& prefix) {
  int n = 0;
  for (const std::string& m : Messages()) n += m.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// An empty update_url means there is no incremental package, so the check falls back to setup_url
// and setup.exe. Both digests are 32 hexadecimal digits.
std::string Answer(const std::string& version, const std::string& update_url = "http://h/u.zip",
                   const std::string& code = "P1") {
  return "{\"result\":\"success\",\"product_code\":\"" + code + "\",\"product_name\":\"产品\",\"product_version\":\"" +
         version + "\",\"update_time\":\"2026-12-01\",\"update_description\":\"一#二\",\"setup_url\":\"http://h/s.zip\","
         "\"setup_md5\":\"0123456789ABCDEF0123456789ABCDEF\",\"update_url\":\"" + update_url +
         "\",\"update_md5\":\"FEDCBA9876543210FEDCBA9876543210\",\"update_type\":0}";
}

// Each test gets a fresh server, temp folder, log capture and product object with its own
// descriptor gate.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started());
    // g_messages is a global, so it is emptied here or messages from the last test would remain.
    g_messages.clear();
    memset(&rec, 0, sizeof rec);
    strcpy(rec.code, "P1");
    strcpy(rec.current_version, "1.2");
    strcpy(rec.execute_file, "/opt/p1");
    // 1 is CHECK_NOTIFY_ONLY: the update is reported and the download waits for consent.
    rec.notify_type = 1;
    rec.check_timespan = 60;
    rec.check_retry_count = 3;
    // A zero pause gives SecondsToMs(0) = 0, so retries follow at once.
    rec.check_retry_timespan = 0;
    rec.download_retry_count = 1;
    rec.download_failed_max_count = 5;
    // This identity comes back in the query as Client_id and Client_ip.
    SetClientIdentity("00-11-22-33-44-55", "10.0.0.2");
  }
  // One check of the product against the answer; returns nginx's log of it.
  std::string Run(const std::string& answer, const std::string& server_url = "") {
    // The answer is replaced on each Run, so one test can run several checks against different
    // answers.
    server.AddFile("checkVersionInfo.html", answer);
    product.SetCallback(Capture);
    product.SetBaseFolder(dir.path() + "/");
    product.SetServerUrl(server_url.empty() ? server.Url("/checkVersionInfo.html") : server_url);
    // This is called last because it builds the work folder from the base folder and the code. If
    // it came before SetBaseFolder, the work folder would be empty.
    product.SetProductInfo(&rec, true);
    product.CheckUpdate(CHECK_AS_CONFIGURED, false);
    return server.AccessLog();
  }
  qeltest::NginxServer server;
  qeltest::TempDir dir;
  CLogCapture log;
  CProductInfo product;
  TProductInfo rec;
};

TEST_F(Check, RequestCarriesTheSixKeysAndAnEqualVersionIsNoUpdate) {
  Run(Answer("1.2"));
  const std::string line = "/checkVersionInfo.html?product_code=P1&product_version=1.2&Client_id=00-11-22-33-44-55"
                           "&Client_ip=10.0.0.2&download_type=0&download_version=1.0.1|-|qelhttp/2.9.9|200";
  // The check ends where the answer's length says, which may be before nginx has logged the request.
  EXPECT_TRUE(qeltest::WaitUntil([&] { return server.AccessLog().find(line) != std::string::npos; },
                                 std::chrono::seconds(10)))
      << server.AccessLog();
  // An equal version yields only the two status lines, with no update-ready message.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"1 产品P1检查更新", "1 产品P1无更新"}));
  EXPECT_TRUE(log.Contains("[16] " + server.Url("/checkVersionInfo.html?product_code=P1")));
  EXPECT_TRUE(log.Contains("[2] 发送请求内容：" + server.Url("/checkVersionInfo.html?")));
  EXPECT_TRUE(log.Contains("[16] 获取版本信息成功\n" + std::string(46, ' ') + "产品编号：P1\n"));
  EXPECT_TRUE(log.Contains(std::string(46, ' ') + "更新包MD5：FEDCBA9876543210FEDCBA9876543210-->file:ProductInfo.cpp"));
  EXPECT_TRUE(log.Contains("[16] 无更新-->"));
}

TEST_F(Check, VersionsCompareAsBytes) {
  struct Case {
    const char* server;
    const char* installed;
    bool update;
  } cases[] = {{"1.10", "1.9", false}, {"1.9.1", "1.9", true}, {"1.0", "1.0", false}, {"2.0", "10.0", true}};
  for (const Case& c : cases) {
    g_messages.clear();
    strcpy(rec.current_version, c.installed);
    Run(Answer(c.server));
    EXPECT_EQ(Count("3 P1"), c.update ? 1 : 0) << c.server << " against " << c.installed;
  }
}

TEST_F(Check, ConsentModeGetsTheIncrementalOrTheFullPackage) {
  // In consent mode, an answer with an incremental URL yields update.exe and that URL.
  Run(Answer("1.3"));
  EXPECT_EQ(Messages().back(), "3 P1 1.3 update.exe http://h/u.zip");
  EXPECT_TRUE(log.Contains("产品P1有增量更新,当前版本号：1.2,最新版本号：1.3,更新包URL：http://h/u.zip,更新包MD5：FEDC"));
  g_messages.clear();
  // With no incremental URL, the same mode offers setup.exe from setup_url.
  Run(Answer("1.3", ""));
  EXPECT_EQ(Messages().back(), "3 P1 1.3 setup.exe http://h/s.zip");
  EXPECT_TRUE(log.Contains("产品P1有跨版本更新,当前版本号：1.2,最新版本号：1.3,安装包URL：http://h/s.zip"));
  EXPECT_NE(std::find(Messages().begin(), Messages().end(), "1 产品P1正常安装更新到1.3版本"), Messages().end());
}

TEST_F(Check, OtherNotifyTypesAndFailedDownloads) {
  // A notify_type outside 0..2 finds the update but sends no update-ready message.
  rec.notify_type = 7;
  Run(Answer("1.3"));
  EXPECT_EQ(Count("3 "), 0) << "an unknown mode does nothing with the update";
  g_messages.clear();
  rec.notify_type = 2;
  // In download-then-notify mode, the package at host h cannot be fetched, which counts one failed
  // download.
  Run(Answer("1.3"));
  EXPECT_EQ(product.DownloadFailedCount(), 1);
  EXPECT_TRUE(log.Contains("连续1" + std::string(62, ' ') + "次下载失败，URL：http://h/u.zip")) << log.All();
  g_messages.clear();
  rec.notify_type = 1;
  // A failure count of 9 is above the maximum of 5. The chosen package is reported first, then the
  // full one, and the count goes back to 0.
  rec.download_failed_count = 9;
  Run(Answer("1.3"));
  EXPECT_EQ(Count("3 P1"), 2) << "the chosen package, then the full one after too many failures";
  EXPECT_EQ(Messages().back(), "3 P1 1.3 setup.exe http://h/s.zip");
  EXPECT_TRUE(log.Contains("连续9" + std::string(54, ' ') + "次下载失败，URL：http://h/u.zip"));
  EXPECT_EQ(product.DownloadFailedCount(), 0);
}

TEST_F(Check, NoAttemptsAnswersForAnotherProductAndRefusals) {
  // With zero attempts no request is sent, so nginx's log stays empty.
  rec.check_retry_count = 0;
  EXPECT_EQ(Run(Answer("1.3")), "") << "no request at all";
  EXPECT_EQ(Messages().back(), "1 产品P1版本信息为空");
  g_messages.clear();
  rec.check_retry_count = 3;
  // An answer naming P2 for product P1 ends the check as an update error, not as "no update".
  std::string access = Run(Answer("1.3", "x", "P2"));
  EXPECT_EQ(Messages().back().find("1 产品P1更新异常,URL:" + server.Url("/checkVersionInfo.html?product_code=P1")), 0u)
      << Messages().back();
  EXPECT_NE(Messages().back().find(",异常描述:返回结果不是需要的产品信息"), std::string::npos);
  g_messages.clear();
  // The result must be exactly "success". "Success" is treated like an empty answer.
  Run("{\"result\":\"Success\"}");
  EXPECT_EQ(Count("1 产品P1版本信息为空"), 1);
  EXPECT_TRUE(log.Contains("[16] 响应成功，返回内容：{\"result\":\"Success\"}"));
  g_messages.clear();
  Run("{\"result\":\"success\",\"product_code\":7}");
  EXPECT_NE(Messages().back().find("更新异常"), std::string::npos) << "a wrong type ends the check";
}

// The first connection returns five bytes that are not JSON. The second returns a valid answer
// whose Content-Length matches its body.
TEST_F(Check, ABadAnswerIsRetriedOnAFreshConnection) {
  qeltest::TScript bad = {qeltest::TScriptStep::ReadHead(),
                          qeltest::TScriptStep::SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nnope!"),
                          qeltest::TScriptStep::CloseNow()};
  std::string good_body = Answer("1.2");
  qeltest::TScript good = {qeltest::TScriptStep::ReadHead(),
                           qeltest::TScriptStep::SendBytes("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                           std::to_string(good_body.size()) + "\r\n\r\n" + good_body),
                           qeltest::TScriptStep::CloseNow()};
  qeltest::ScriptedServer scripted({bad, good});
  Run("", scripted.Url("/checkVersionInfo.html"));
  EXPECT_EQ(scripted.Received().size(), 2u) << "one connection per attempt, and none after a good answer";
  EXPECT_TRUE(log.Contains("[16] 返回数据格式不正确，返回内容：nope!"));
  EXPECT_EQ(Messages().back(), "1 产品P1无更新");
}

TEST_F(Check, AnUnreachableServerIsReportedPerAttempt) {
  rec.check_retry_count = 2;
  qeltest::ClosedPort closed;
  // A closed local port refuses each connection. 111 is ECONNREFUSED on Linux, reported once per
  // attempt.
  Run("", "http://127.0.0.1:" + std::to_string(closed.port()) + "/c");
  // The message text follows the process locale, which the logger sets.
  EXPECT_EQ(Count("1 产品P1连接服务器失败：错误代码:111，错误描述:"), 2) << Messages()[1];
  EXPECT_EQ(Messages().back(), "1 产品P1版本信息为空");
}

// With every descriptor taken, an attempt cannot even make its I/O service: it fails as an attempt whose
// connection failed, and the next one goes on, to the answer and to the package.
TEST_F(Check, NoDescriptorLeftFailsTheAttemptNotTheCheck) {
#ifdef QEL_UNDER_ASAN
  GTEST_SKIP() << "the sanitizers' own checks need descriptors (a pipe for every probe of memory)";
#endif
  // MakeZip returns the digest of the zip it wrote, so the package check can pass.
  std::string md5 = enginetest::MakeZip(server.DocRoot() + "/p.zip", {{"setup.exe", "#!/bin/sh\n"}});
  // With no update_url in the answer, the setup package is the one downloaded.
  server.AddFile("checkVersionInfo.html", R"({"result":"success","product_code":"P1","product_version":"1.3",)"
                                          R"("setup_url":")" + server.Url("/p.zip") + R"(","setup_md5":")" + md5 + "\"}");
  rec.notify_type = 2;
  rec.check_retry_count = 2;
  // Two attempts each, so a starved first attempt still leaves one to succeed.
  rec.download_retry_count = 2;
  // The lowered limit and the held descriptors stay inside a child process; only the collected
  // text comes back.
  std::string out = qeltest::InChild(
      [&] {
        product.SetCallback(StarveEachFirstAttempt);
        product.SetBaseFolder(dir.path() + "/");
        product.SetServerUrl(server.Url("/checkVersionInfo.html"));
        product.SetProductInfo(&rec, true);
        // Starting starved makes the check's own first request fail, which is the error 24
        // (EMFILE) expected below.
        TakeEveryDescriptor();
        product.CheckUpdate(CHECK_AS_CONFIGURED, false);
        std::string all;
        for (const std::string& m : Messages()) all += m + "\n";
        return all + log.All();
      },
      false);
  EXPECT_NE(out.find("1 产品P1检查更新\n1 产品P1连接服务器失败：错误代码:24，错误描述:"), std::string::npos)
      << out;
  // This line comes from DownloadOnce's catch path: the download's first attempt could not build
  // its I/O service.
  EXPECT_NE(out.find("错误代码：24, 错误信息："), std::string::npos) << out;
  EXPECT_NE(out.find("1 产品P1下载文件完成\n1 产品P1正常安装更新到1.3版本\n3 P1 1.3 setup.exe"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("更新异常"), std::string::npos) << out;
}

}  // namespace
