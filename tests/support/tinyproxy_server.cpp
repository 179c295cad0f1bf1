/*
 * Runs tinyproxy in the foreground (-d) on a free loopback port as an HTTP proxy that accepts only
 * 127.0.0.1. Its config, log and pid file sit in the fixture's temporary folder. A nonempty user
 * turns on basic authentication with that user and password. Log returns the proxy's own log file.
 */
#include "tinyproxy_server.h"

#include <unistd.h>

namespace qeltest {

TinyproxyServer::TinyproxyServer(const std::string& user, const std::string& password) {
  std::string program = FindProgram("tinyproxy");
  if (program.empty()) program = "/usr/bin/tinyproxy";
  auto start = [&](unsigned short port) {
    std::string config = "Port " + std::to_string(port) +
                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n"
                         "DisableViaHeader Yes\nLogFile \"" +
                         dir_.file("tinyproxy.log") + "\"\nPidFile \"" + dir_.file("tinyproxy.pid") + "\"\n";
    // As root it would otherwise switch to a user that cannot write its log here.
    if (getuid() == 0) config += "User root\nGroup root\n";
    // The user and password go into the config unquoted, so they must not contain spaces or line
    // breaks.
    if (!user.empty()) config += "BasicAuth " + user + " " + password + "\n";
    WriteFile(dir_.file("tinyproxy.conf"), config);
    return ChildProcess({program, "-d", "-c", dir_.file("tinyproxy.conf")}, dir_.file("stderr.log"));
  };
  started_ = StartListener(start, &process_, &port_);
}

std::string TinyproxyServer::Log() const { return ReadFile(dir_.file("tinyproxy.log")); }

}  // namespace qeltest
