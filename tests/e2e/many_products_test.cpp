// Three hundred products against a server that takes 2 s over every answer, checked by a client started with
// the usual soft open-file limit of 1,024: every product's first check reaches the server within its interval,
// whether the hard limit leaves the client room to raise its own or not; and an installer the client starts
// gets the limit the client itself was started with.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "nginx_server.h"
#include "scripted_server.h"

namespace {

using e2e::CInstalledSystem;
using e2e::CSandbox;
using qeltest::TScriptStep;

const size_t kProducts = 300;
const char kCheckPath[] = "/checkVersionInfo.html";

// The product code a check request names (the codes are P100 to P399).
std::string CodeIn(const std::string& request) {
  size_t at = request.find("product_code=");
  return at == std::string::npos ? std::string() : request.substr(at + 13, 4);
}

class ManyProducts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<e2e::TProduct> products;
    for (size_t i = 100; i < 100 + kProducts; ++i) products.push_back({"P" + std::to_string(i), "/opt/p.exe"});
    system_.WriteRegistry(server_.Url(kCheckPath), products);
  }
  void TearDown() override { sandbox_.reset(); }

  // The client started under the limit ("ulimit" arguments); every check must reach the server within the
  // first minute (the shortest interval), without one failure on the way.
  void ExpectEveryProductChecked(const std::string& limit) {
    std::vector<std::string> commands = {"ulimit " + limit + " && exec ./Tavrin.exe"};
    sandbox_ = std::make_unique<CSandbox>(system_, commands);
    std::set<std::string> codes;
    e2e::WaitFor([&] {
      for (const std::string& request : server_.Received()) codes.insert(CodeIn(request));
      codes.erase("");  // a connection whose request has not come yet
      return codes.size() == kProducts;
    }, std::chrono::seconds(40));
    EXPECT_EQ(codes.size(), kProducts);
    for (const char* failure : {"工作目录不安全", "更新异常", "连接服务器失败"})
      EXPECT_EQ(system_.LogCount(failure), 0u) << failure;
  }

  CInstalledSystem system_;
  // Every answer, naming the version installed, comes 2 s after its request.
  qeltest::ScriptedServer server_{[](size_t, const std::string& request) {
    std::string body = e2e::CheckAnswer(CodeIn(request), "1.0", "", "");
    return qeltest::TScript{TScriptStep::Pause(std::chrono::seconds(2)),
                            TScriptStep::SendBytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                                   "\r\n\r\n" + body),
                            TScriptStep::CloseNow()};
  }};
  std::unique_ptr<CSandbox> sandbox_;
};

TEST_F(ManyProducts, EveryProductIsCheckedUnderASoftLimitOf1024) { ExpectEveryProductChecked("-Sn 1024"); }

// No room to raise the limit: the checks wait their turn for descriptors instead of failing.
TEST_F(ManyProducts, EveryProductIsCheckedUnderAHardLimitOf1024) { ExpectEveryProductChecked("-n 1024"); }

TEST(OpenFileLimit, TheInstallerGetsTheLimitTheClientWasStartedWith) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 1024) GTEST_SKIP() << "no room above 1,024 to raise the limit into";
  qeltest::NginxServer nginx;
  ASSERT_TRUE(nginx.started());
  CInstalledSystem system;
  std::string record = system.Record("setup");
  std::string md5 = e2e::MakeZip(nginx.DocRoot() + "/pkg.zip",
                                 {{"setup.exe", e2e::Installer(record, "ulimit -Sn > " + record + ".limit"), 0755}});
  ASSERT_EQ(md5.size(), 32u);
  nginx.AddFile(kCheckPath + 1, e2e::CheckAnswer("IL", "2.0", nginx.Url("/pkg.zip"), md5));
  e2e::TProduct product{"IL", system.MakeProduct("Limited.exe")};
  product.notifyType = 0;
  system.WriteRegistry(nginx.Url(kCheckPath), {product});
  CSandbox sandbox(system, {"ulimit -Sn 1024 && exec ./Tavrin.exe"});
  ASSERT_TRUE(e2e::WaitFor([&] { return qeltest::FileExists(record); })) << system.Log();
  EXPECT_EQ(system.LogCount("可同时打开的文件数上限由1024提高到" + std::to_string(limit.rlim_max)), 1u);
  EXPECT_EQ(qeltest::ReadFile(record + ".limit"), "1024\n");
}

}  // namespace
