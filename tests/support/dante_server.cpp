#include "dante_server.h"

#include <signal.h>
#include <unistd.h>

namespace qeltest {

DanteServer::DanteServer(unsigned short blockedPort) {
  std::string program = FindProgram("danted");
  if (program.empty()) program = "/usr/sbin/danted";
  auto start = [&](unsigned short port) {
    std::string config = "logoutput: " + dir_.file("danted.log") +
                         "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                         "\nexternal: lo\nclientmethod: none\nsocksmethod: none\n";
    // Only root can switch users; as anyone else dante keeps running as that user.
    if (getuid() == 0) config += "user.privileged: root\nuser.unprivileged: nobody\n";
    config += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    // This block rule is written ahead of the pass rules, so it is the rule that matches the
    // blocked port. A blockedPort of 0 adds no rule and blocks nothing.
    if (blockedPort != 0) {
      config += "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 port = " + std::to_string(blockedPort) +
                " log: connect error }\n";
    }
    config +=
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect error }\n"
        "socks pass { from: 127.0.0.0/8 to: ::/0 log: connect error }\n";
    WriteFile(dir_.file("danted.conf"), config);
    return ChildProcess({program, "-f", dir_.file("danted.conf"), "-p", dir_.file("danted.pid"), "-N", "1"},
                        dir_.file("stderr.log"));
  };
  started_ = StartListener(start, &process_, &port_);
}

// SIGTERM first: dante's main process then ends its helper processes itself.
DanteServer::~DanteServer() { process_.Stop(SIGTERM); }

// Reads the file named by logoutput, where the connect and error entries of the rules above end
// up.
std::string DanteServer::Log() const { return ReadFile(dir_.file("danted.log")); }

}  // namespace qeltest
