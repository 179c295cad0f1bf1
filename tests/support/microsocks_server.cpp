/*
 * Runs microsocks on a free loopback port and is restarted on another port by StartListener when
 * the port was taken. A nonempty user makes it require that user and password; an empty one needs
 * no login.
 */
#include "microsocks_server.h"

namespace qeltest {

MicrosocksServer::MicrosocksServer(const std::string& user, const std::string& password) {
  std::string program = FindProgram("microsocks");
  if (program.empty()) program = "/usr/bin/microsocks";
  auto start = [&](unsigned short port) {
    std::vector<std::string> argv{program, "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    return ChildProcess(argv, dir_.file("microsocks.log"));
  };
  started_ = StartListener(start, &process_, &port_);
}

}  // namespace qeltest
