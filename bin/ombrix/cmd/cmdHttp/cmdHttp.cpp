#include "bin/ombrix/cmd/cmdHttp/cmdHttp.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pkg/cli/io.hpp"

namespace ombrix::cmd::cmdHttp {

bool noauth = false;
std::string path = ".";

namespace {

constexpr std::uint16_t kSharePort = 9090;
constexpr std::uint16_t kSparePort = 0;  // listed after the share port; the service uses the first
// A share that cannot start is reported as a failure of the process.
constexpr int kStartFailureStatus = 1;

// The console report goes out line by line, unbuffered, so a pipe reader sees it while the
// server runs.
void printLine(const std::string& line) {
  (void)cli::WriteAll(STDOUT_FILENO, "/dev/stdout", line + "\n");
}

cli::Result<void> runHttp(cli::Command&, const cli::Args&, cli::Io&) {
  auto shared = share(!noauth, path);
  if (!shared) {
    printLine("ERROR:" + shared.error().text);
    std::exit(kStartFailureStatus);
  }
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewHttpCommand() {
  auto http = std::make_unique<cli::Command>();
  http->Use = "http";
  http->Short = "http";
  http->Long = "http";
  http->Run = runHttp;
  http->Flags().AddBool(&noauth, "noauth", "n", false,
                        "diable auth with random username and password");
  http->Flags().AddString(&path, "path", "p", ".", "path to serv as http root");
  return http;
}

std::expected<void, httpshare::Error> share(bool enableAuth, const std::string& path) {
  auto service = httpshare::NewHttpShare({kSharePort, kSparePort}, path);
  if (!service) return std::unexpected(service.error());
  (*service)->SetAuthEnable(enableAuth);
  auto urls = (*service)->GetAccessUrls();
  if (!urls) return std::unexpected(urls.error());

  for (const auto& url : *urls) printLine("URL: " + url);
  printLine("root path: " + path);
  if (enableAuth) {
    printLine("Use below info to login(you can use \"--noauth\" argument to disable auth).");
    printLine("USERNAME: " + (*service)->Username());
    printLine("PASSWORD: " + (*service)->Password());
  }
  (*service)->Start();
  (*service)->WaitForClose();
  return {};
}

}  // namespace ombrix::cmd::cmdHttp
