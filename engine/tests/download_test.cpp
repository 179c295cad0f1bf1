// The package download against real servers: nginx serves the package and logs each request with its
// Range field; the scripted server and a stalling listener give the short and the endless answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "nginx_server.h"
#include "package_support.h"
#include "scripted_server.h"

namespace {

using enginetest::CLogCapture;

std::mutex g_lock;
std::vector<std::string> g_messages;

// g_lock guards g_messages, because Capture can be called from the engine's download threads while
// a test reads the list through Messages().
void Capture(EMsgType type, void* payload) {
  // Each message becomes "<type number> <text>". Status payloads are C strings. Update-ready
  // payloads add the product code and the block's package file. Any other type keeps only its
  // number. The tests compare against these exact strings.
  std::string text = std::to_string(type) + " ";
  if (type == EMSG_STATUS) text += static_cast<const char*>(payload);
  if (type == EMSG_UPDATE_READY) {
    auto* rec = static_cast<TProductInfo*>(payload);
    text += std::string(rec->code) + " " + rec->update_info->package_file;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  g_messages.push_back(text);
}

// Hands back a copy taken under the lock, so a test can inspect it while the engine may still be
// adding messages.
std::vector<std::string> Messages() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_messages;
}

// Counts occurrences that do not overlap, because the search resumes past the end of each hit. For
// example, "aaa" with the needle "aa" counts 1. The tests count "\n" to find how many requests
// nginx logged.
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A line counts when it contains the text anywhere, not only when it is equal to it. So "开始第"
// matches every attempt message, whatever its numbers.
int Count(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

class Download : public ::testing::Test {
 protected:
  // product is shared, not made fresh for each fixture, so each test sets the callback and base
  // folder again. The base folder ends in "/" because the engine builds the work folder directly
  // beneath it.
  void SetUp() override {
    g_messages.clear();
    product.SetCallback(Capture);
    product.SetBaseFolder(dir.path() + "/");
  }
  // The product as configured, with its work folder made.
  void Configure(int attempts, int pause) {
    // Configure changes only these two fields. SetProductInfo then takes the whole record, so any
    // other field set on rec before the call is applied too.
    rec.download_retry_count = attempts;
    rec.download_retry_timespan = pause;
    product.SetProductInfo(&rec, true);
  }
  // This is the path the engine is given for the package: the work folder plus "<md5>.zip".
  std::string Zip(const std::string& md5) { return product.WorkFolder() + "/" + md5 + ".zip"; }

  qeltest::TempDir dir{"download"};
  CLogCapture log;
  // KeptProduct returns a reference, so settings from earlier tests remain on this object unless a
  // test or SetUp sets them again.
  CProductInfo& product = enginetest::KeptProduct();
  TProductInfo rec = enginetest::Record("P1", "/opt/p1");
};

TEST_F(Download, OneRequestFromByteZeroThenAVerifiedPackageIsNotFetchedAgain) {
  qeltest::NginxServer nginx;
  ASSERT_TRUE(nginx.started());
  ASSERT_EQ(mkdir(nginx.DocRoot().append("/pkg").c_str(), 0755), 0);
  // The blank in the file name is requested as "%20". This checks that the escape survives into
  // the request, the status text and the log.
  std::string md5 = enginetest::MakeZip(nginx.DocRoot() + "/pkg/a b.zip", {{"setup.exe", "#!/bin/sh\n"}});
  // A 32-character digest is the hex MD5 length. Checking it stops the test early if MakeZip
  // failed.
  ASSERT_EQ(md5.size(), 32u);
  Configure(2, 0);
  std::string zip = Zip(md5);
  // The URL keeps its escape in every text: a "%" is never a conversion.
  std::string url = nginx.Url("/pkg/a%20b.zip");
  ASSERT_TRUE(product.Download(zip.c_str(), url.c_str(), md5.c_str()));
  EXPECT_EQ(qeltest::ReadFile(zip), qeltest::ReadFile(nginx.DocRoot() + "/pkg/a b.zip"));
  std::string access = nginx.AccessLog();
  // nginx writes one line per request, holding the path and the Range field between "|" marks.
  // Position 0 means the first request asked for the file from byte 0.
  EXPECT_EQ(access.find("/pkg/a%20b.zip|bytes=0-|"), 0u) << access;
  // Exactly one newline in the log means exactly one request, so the first of the two allowed
  // attempts succeeded.
  EXPECT_EQ(Occurrences(access, "\n"), 1u) << access;
  // Attempt 1 of 2 names the URL with its "%20" kept and the local path it writes to.
  std::string attempt = "产品P1开始第1/2次下载，URL:" + url + "，本地存储:" + zip;
  EXPECT_EQ(Messages(), (std::vector<std::string>{"1 " + attempt, "1 产品P1下载文件完成"}));
  EXPECT_TRUE(log.Contains("[2] " + attempt + "-->file:ProductInfo.cpp,")) << log.All();
  long size = static_cast<long>(qeltest::ReadFile(zip).size());
  EXPECT_TRUE(log.Contains("[16] 文件大小:" + std::to_string(size) + "-->")) << log.All();
  EXPECT_TRUE(log.Contains("[2] 校验通过,文件MD5值：" + md5 + "，计算MD5值：" + md5 + "-->")) << log.All();
  EXPECT_TRUE(log.Contains("[16] 产品P1下载文件完成-->file:ProductInfo.cpp,")) << log.All();
  EXPECT_TRUE(log.Contains(",func:CProductInfo::Download"));

  // The second call finds the verified package already at zip. It must neither request it again
  // nor report any status.
  g_messages.clear();
  ASSERT_TRUE(product.Download(zip.c_str(), url.c_str(), md5.c_str()));
  EXPECT_EQ(nginx.AccessLog(), access) << "no request for a package that is there";
  EXPECT_TRUE(Messages().empty()) << "and no status";
  EXPECT_TRUE(log.Contains("[16] 文件已经存在不需要重复下载-->"));
}

TEST_F(Download, ADigestThatNeverMatchesCostsEveryAttemptAndItsPause) {
  qeltest::NginxServer nginx;
  ASSERT_TRUE(nginx.started());
  std::string md5 = enginetest::MakeZip(nginx.DocRoot() + "/p.zip", {{"setup.exe", "#!/bin/sh\n"}});
  ASSERT_EQ(md5.size(), 32u);
  // The server's digest in lower case: the comparison is exact, so it never matches.
  std::string lower = md5;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  // Three attempts, each followed by a one-second pause.
  Configure(3, 1);
  std::string zip = Zip(lower);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(product.Download(zip.c_str(), nginx.Url("/p.zip").c_str(), lower.c_str()));
  auto spent = std::chrono::steady_clock::now() - begin;
  // With pauses only between attempts, the call would take about 2 s. Reaching 3 s shows that the
  // pause after the third attempt is taken as well.
  EXPECT_GE(spent, std::chrono::seconds(3)) << "a pause after each of the three attempts, the last included";
  EXPECT_FALSE(qeltest::FileExists(zip));
  // Each attempt starts over from byte 0. Nothing is resumed from the deleted file.
  EXPECT_EQ(Occurrences(nginx.AccessLog(), "/p.zip|bytes=0-|"), 3u);
  std::vector<std::string> messages = Messages();
  EXPECT_EQ(Count(messages, "1 产品P1MD5校验不通过,删除已下载文件"), 3);
  EXPECT_EQ(Count(messages, "1 产品P1开始第3/3次下载"), 1);
  // The last message is the third digest failure. No final status follows it.
  EXPECT_EQ(messages.back(), "1 产品P1MD5校验不通过,删除已下载文件");
}

TEST_F(Download, ShortBodyAndUnreachableServerFailBySize) {
  // A made-up digest. The failure this test expects is the size mismatch.
  std::string md5(32, 'A');
  std::string zip = Zip(md5);
  // One connection's script: read the request head, promise 1000 bytes, send only 10, then close.
  qeltest::ScriptedServer server({{qeltest::TScriptStep::ReadHead(),
                                   qeltest::TScriptStep::SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                                                                   std::string(10, 'x')),
                                   qeltest::TScriptStep::CloseNow()}});
  // A single attempt, so the server sees exactly one request.
  Configure(1, 0);
  EXPECT_FALSE(product.Download(zip.c_str(), server.Url("/p.zip").c_str(), md5.c_str()));
  // The message reports the announced size of 1000 against the 10 bytes received.
  EXPECT_EQ(Messages().back(), "1 产品P1文件大小不正确，原文件大小：1000,已下载文件大小：10");
  EXPECT_FALSE(qeltest::FileExists(zip));
  ASSERT_EQ(server.Received().size(), 1u);
  EXPECT_NE(server.Received()[0].find("\r\nRange: bytes=0-\r\n"), std::string::npos) << server.Received()[0];

  g_messages.clear();
  // No listener on this port, so the connection fails. The message then reports an expected size
  // of -1 and 0 bytes downloaded.
  qeltest::ClosedPort nobody;
  std::string url = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/p.zip";
  EXPECT_FALSE(product.Download(zip.c_str(), url.c_str(), md5.c_str()));
  EXPECT_EQ(Messages().back(), "1 产品P1文件大小不正确，原文件大小：-1,已下载文件大小：0");
  // The connection error is logged with its code and text, from GetDownloadErrorInfoProc.
  EXPECT_TRUE(log.Contains("[16] 错误代码：")) << log.All();
  EXPECT_TRUE(log.Contains(", 错误信息：")) << log.All();
  EXPECT_TRUE(log.Contains(",func:GetDownloadErrorInfoProc"));
}

TEST_F(Download, NoAttemptsBadUrlAndTheWorkFolderAlone) {
  std::string md5(32, 'B');
  std::string zip = Zip(md5);
  Configure(0, 0);
  // A stale file already sits at the target path before a download that has zero attempts.
  qeltest::WriteFile(zip, "an old, wrong package");
  // With zero attempts, the URL is never contacted. Yet the stale file is removed and no status is
  // sent.
  EXPECT_FALSE(product.Download(zip.c_str(), "http://127.0.0.1:9/p.zip", md5.c_str()));
  EXPECT_FALSE(qeltest::FileExists(zip)) << "deleted before the attempts, even when there are none";
  EXPECT_TRUE(Messages().empty());

  // A URL that does not parse reaches the caller; the attempt's downloader goes with it.
  Configure(2, 0);
  // The exception leaves Download itself, ending the loop of attempts.
  EXPECT_ANY_THROW(product.Download(zip.c_str(), "no scheme at all", md5.c_str()));
  // One start message means the throw came during the first of two attempts, so no second one
  // began.
  EXPECT_EQ(Count(Messages(), "开始第"), 1) << "no second attempt";
}

// Answers the head and 10 of 1000 bytes, then says nothing more until the client gives up.
class CStallingServer {
 public:
  // Port 0 lets the system pick a free port, which Url() reads back. The thread starts at once and
  // serves one connection.
  CStallingServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve returns once the client has closed, so the destructor waits for the client.
  ~CStallingServer() { thread_.join(); }
  // Asks the acceptor for the port the system chose when binding to port 0.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/p"; }
  // closed_ is atomic because the server thread writes it and the test thread polls it.
  bool client_closed() const { return closed_; }

 private:
  void Serve() {
    // Every call takes an error_code, so failures end Serve quietly instead of throwing on the
    // server thread.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    boost::asio::streambuf head;
    // The request head is consumed but not checked.
    boost::asio::read_until(socket, head, "\r\n\r\n", ec);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x');
    boost::asio::write(socket, boost::asio::buffer(answer), ec);
    char byte;
    // The client sends nothing after its request, so this read ends only when the client closes or
    // resets the connection.
    socket.read_some(boost::asio::buffer(&byte, 1), ec);  // returns when the client closes
    // An orderly close (eof) and a reset both count as the client leaving.
    closed_ = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
  // io_ is declared before acceptor_ because the acceptor's initializer uses it, and members are
  // built in declaration order.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> closed_{false};
};

TEST_F(Download, AStalledServerIsLeftAfterTheIdleTimeOut) {
  CStallingServer server;
  std::string md5(32, 'C');
  Configure(1, 0);
  // Download can return only after the client stops waiting for the other 990 bytes.
  EXPECT_FALSE(product.Download(Zip(md5).c_str(), server.Url().c_str(), md5.c_str()));
  EXPECT_EQ(Messages().back(), "1 产品P1文件大小不正确，原文件大小：1000,已下载文件大小：10");
  EXPECT_FALSE(qeltest::FileExists(Zip(md5)));
  // Only the client's idle time-out can have ended it: the server never closes first.
  for (int i = 0; i < 500 && !server.client_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(server.client_closed());
}

// Consecutive failed downloads of checks that download first are counted; past the limit the full package
// is offered and the count starts again.
TEST_F(Download, FailedDownloadsCountUpToTheLimitThenTheFullPackageIsOffered) {
  qeltest::NginxServer nginx;
  ASSERT_TRUE(nginx.started());
  std::string md5 = enginetest::MakeZip(nginx.DocRoot() + "/u.zip", {{"update.exe", "#!/bin/sh\n"}});
  // Every update download fails its digest check against this value.
  std::string wrong(32, 'D');
  // The setup digest is correct and the update digest is wrong, so each check downloads the update
  // and fails.
  nginx.AddFile("checkVersionInfo.html",
                "{\"result\":\"success\",\"product_code\":\"P1\",\"product_version\":\"1.1\",\"setup_url\":\"" +
                    nginx.Url("/s.zip") + "\",\"setup_md5\":\"" + md5 + "\",\"update_url\":\"" + nginx.Url("/u.zip") +
                    "\",\"update_md5\":\"" + wrong + "\"}");
  product.SetServerUrl(nginx.Url("/checkVersionInfo.html"));
  // These are set before Configure, which applies the whole record.
  rec.notify_type = 2;
  rec.download_failed_max_count = 2;
  Configure(1, 0);
  // With a limit of 2, the count reads 1 after check 1 and 2 after check 2. Check 3 goes past the
  // limit, offers the full package and resets the count to 0.
  for (int check = 1; check <= 3; ++check) {
    product.CheckUpdate(CHECK_AS_CONFIGURED, true);
    EXPECT_EQ(product.DownloadFailedCount(), check < 3 ? check : 0) << "check " << check;
    EXPECT_TRUE(log.Contains("连续" + std::to_string(check) + std::string(62, ' ') + "次下载失败，URL：" +
                             nginx.Url("/u.zip")));
  }
  EXPECT_TRUE(log.Contains("连续3" + std::string(54, ' ') + "次下载失败，URL：" + nginx.Url("/u.zip")));
  // The update-ready message for setup.exe appears once, from the third check.
  EXPECT_EQ(Count(Messages(), "3 P1 setup.exe"), 1);
  // One digest failure per check, three in all.
  EXPECT_EQ(Count(Messages(), "1 产品P1MD5校验不通过,删除已下载文件"), 3);
  EXPECT_FALSE(qeltest::FileExists(Zip(wrong)));
}

// Products download at once on their own threads: the downloader's error line names its product.
TEST_F(Download, TheDownloadErrorLineNamesItsProduct) {
  std::string md5(32, 'E');
  Configure(1, 0);
  qeltest::ClosedPort closed;
  std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/p.zip";
  // The connection is refused because nothing listens on the port.
  EXPECT_FALSE(product.Download(Zip(md5).c_str(), url.c_str(), md5.c_str()));
  // The message is the system's text in the engine's locale.
  EXPECT_TRUE(log.Contains("[16] 错误代码：111, 错误信息：")) << log.All();
  // The product code is written into the downloader's error line.
  EXPECT_TRUE(log.Contains(", 产品：P1-->file:")) << log.All();
}

}  // namespace
