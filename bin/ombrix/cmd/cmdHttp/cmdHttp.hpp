#pragma once
// The "http" command: share one directory over HTTP until the process is stopped.
#include <expected>
#include <memory>
#include <string>

#include "pkg/cli/command.hpp"
#include "pkg/services/httpshare/httpshare.hpp"

namespace ombrix::cmd::cmdHttp {

// The flag cells, filled by the parser before the run action reads them.
extern bool noauth;
extern std::string path;

std::unique_ptr<cli::Command> NewHttpCommand();

// Starts the share service on port 9090, prints the console report and waits until the
// serving task ends. Fails, before printing anything, with the service's error.
std::expected<void, httpshare::Error> share(bool enableAuth, const std::string& path);

}  // namespace ombrix::cmd::cmdHttp
