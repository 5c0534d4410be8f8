#include "pkg/fileserver/file_server.hpp"

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string_view>

#include "pkg/fileserver/direct_content.hpp"
#include "pkg/fileserver/directory_listing.hpp"
#include "pkg/fileserver/lookup_path.hpp"
#include "pkg/fileserver/open_target.hpp"
#include "pkg/fileserver/serve_content.hpp"
#include "pkg/fileserver/slash_redirect.hpp"
#include "pkg/httpserver/blocking_work.hpp"
#include "pkg/httpserver/error_log.hpp"
#include "pkg/httpserver/file_io.hpp"
#include "pkg/httpserver/request.hpp"
#include "pkg/httpserver/response_writer.hpp"
#include "pkg/httpserver/status_text.hpp"

namespace ombrix::fileserver {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// The leading slash makes the suffix test match a whole path element: "/sub/index.html" matches,
// "/myindex.html" does not.
constexpr std::string_view kIndexPage = "/index.html";
// The listing goes to the writer in pieces of about this size.
constexpr std::size_t kListingPiece = 64 * 1024;
// Room for the line that crosses the piece size, so the buffer never grows.
constexpr std::size_t kListingPieceSlack = 4096;

// Pipes, sockets and devices are refused, since they have no fixed size or content to serve.
bool isServable(const struct stat& status) {
  return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode);
}

ModTime modTimeOf(const struct stat& status) {
  return {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

// 301 to a target relative to the request URL, keeping the query.
void redirectRelative(ResponseWriter& w, const Request& r, std::string target) {
  // rawQuery comes without its "?", so "sub/" with the query "x=1" becomes "sub/?x=1".
  if (!r.url.rawQuery.empty()) {
    target += '?';
    target += r.url.rawQuery;
  }
  w.header().set("Location", target);
  w.writeHeader(httpserver::status::kMovedPermanently);
}

// The page leaves piece by piece, and the names of what has left are given back on the way.
asio::awaitable<void> writeListing(ResponseWriter& w, ListingPage& page) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(httpserver::status::kOk);
  std::string piece;
  piece.reserve(kListingPiece + kListingPieceSlack);
  piece += kListingHead;
  while (page.appendLines(piece, kListingPiece)) {
    auto written = co_await w.write(piece);
    if (!written) co_return;
    piece.clear();
  }
  piece += kListingTail;
  co_await w.write(piece);
}

asio::awaitable<void> serveDirectory(ResponseWriter& w, Request& r, const OpenedFile& dir) {
  ModTime modTime = modTimeOf(dir.status);
  if (checkIfModifiedSince(r.method, r.header.get("If-Modified-Since"), modTime) ==
      Condition::isFalse) {
    writeNotModified(w);
    co_return;
  }
  setLastModified(w, modTime);
  // Reading a large directory takes long; the I/O thread serves others meanwhile. What the
  // reply keeps of it is the compact page: the entries read and sorted stay behind there.
  httpserver::Result<ListingPage> page;
  co_await httpserver::runBlocking([&page, fd = dir.fd.get()] {
    auto entries = readDirectory(fd);
    if (!entries) {
      page = std::unexpected(entries.error());
      return;
    }
    entries->sortByName();
    page = ListingPage(*entries);
  });
  if (!page) {
    httpserver::logLine("http: error reading directory: " + page.error().text);
    co_await httpserver::replyError(w, "Error reading directory",
                                    httpserver::status::kInternalServerError);
    co_return;
  }
  co_await writeListing(w, *page);
}

// The reply is taken by value, so the coroutine holds its own copy while it is suspended in the
// write.
asio::awaitable<void> replyWith(ResponseWriter& w, ErrorReply reply) {
  co_await httpserver::replyError(w, reply.message, reply.status);
}

// What a directory request serves: the directory's index.html when it opens, else the
// directory itself.
asio::awaitable<std::expected<OpenedFile, ErrorReply>> withIndex(OpenedFile dir,
                                                                 std::string_view root,
                                                                 std::string_view lookupName) {
  std::string indexName = lookupName == "/" ? std::string(kIndexPage)
                                            : std::string(lookupName) + std::string(kIndexPage);
  std::string indexPath = joinUnderRoot(root, indexName);
  if (refusedUnopened(indexPath.c_str())) co_return std::unexpected(kNotAFileReply);
  auto index = co_await openFile(std::move(indexPath));
  if (!index) co_return std::move(dir);
  if (!isServable(index->status)) co_return std::unexpected(kNotAFileReply);
  co_return std::move(*index);
}

// The status of an opened path that is a regular file or a directory, else the reply that
// says why not.
std::expected<struct stat, ErrorReply> servableStatus(int openResult, std::string_view path) {
  auto status = statusOfOpened(openResult, path);
  if (!status) return std::unexpected(errorReplyFor(status.error().errnum));
  if (!isServable(*status)) return std::unexpected(kNotAFileReply);
  return *status;
}

// Hands on the awaitable of the reply: `target` lives in the caller's frame meanwhile.
asio::awaitable<void> serveTarget(ResponseWriter& w, Request& r, const OpenedFile& target) {
  if (S_ISDIR(target.status.st_mode)) return serveDirectory(w, r, target);
  return serveContent(w, r,
                      Content{.name = lastElement(target.path),
                              .modTime = modTimeOf(target.status),
                              .size = target.status.st_size,
                              .fd = target.fd.get()});
}

// A directory request in its canonical form: the directory's index.html, else the listing.
// `fd` and `status` live in the caller's frame meanwhile.
asio::awaitable<void> serveDirectoryRequest(ResponseWriter& w, Request& r, std::string_view root,
                                            FileDescriptor& fd, const struct stat& status) {
  OpenedFile dir{std::move(fd), status, {}};
  std::string lookupName = cleanLexicalPath(r.url.path);
  auto target = co_await withIndex(std::move(dir), root, lookupName);
  if (!target) {
    co_await replyWith(w, target.error());
    co_return;
  }
  co_await serveTarget(w, r, *target);
}

class FileHandler final : public httpserver::Handler {
 public:
  explicit FileHandler(std::string_view root) : root_(cleanRoot(root)) {}

  // The frame of this coroutine stays below the size that the I/O thread's frame reuse
  // holds (1 KiB): what does not wait lives in the plain functions it calls.
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override {
    if (!r.url.path.starts_with('/')) r.url.path.insert(0, "/");
    if (r.url.path.ends_with(kIndexPage)) {
      redirectRelative(w, r, "./");
      co_return;
    }
    FsPath fsPath;
    if (!joinRequestPath(fsPath, root_, r.url.path)) {
      co_await replyWith(w, kInvalidPathReply);
      co_return;
    }
    if (refusedUnopened(fsPath.c_str())) {
      co_await replyWith(w, kNotAFileReply);
      co_return;
    }
    int opened = co_await httpserver::openFileAsync(fsPath.c_str(), openFlags());
    FileDescriptor fd(opened >= 0 ? opened : -1);
    auto status = servableStatus(opened, fsPath.view());
    if (!status) {
      co_await replyWith(w, status.error());
      co_return;
    }
    bool isDirectory = S_ISDIR(status->st_mode);
    if (auto redirect = canonicalRedirect(r.url.path, isDirectory)) {
      redirectRelative(w, r, std::move(*redirect));
      co_return;
    }
    if (isDirectory) {
      co_await serveDirectoryRequest(w, r, root_, fd, *status);
      co_return;
    }
    co_await serveContent(w, r,
                          Content{.name = lastElement(fsPath.view()),
                                  .modTime = modTimeOf(*status),
                                  .size = status->st_size,
                                  .fd = fd.get()});
  }

  // A regular file whose path is clean and needs no redirect goes on to content delivery's
  // offer, with what a stat of its path read; the open then checks it is still that file.
  // Every other path is declined: the router redirects one that cleaning changes.
  bool offerDirect(const Request& r, httpserver::DirectReply& reply) override {
    std::string_view path = r.url.path;
    if (path.ends_with('/') || path.ends_with(kIndexPage)) return false;
    FsPath fsPath;
    if (!joinCleanRequestPath(fsPath, root_, path)) return false;
    struct stat status;
    if (::stat(fsPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    return offerContent(r, fsPath.view(), status, reply);
  }

 private:
  const std::string root_;  // cleaned
};

}  // namespace

httpserver::HandlerPtr FileServer(std::string root) {
  return std::make_shared<FileHandler>(root);
}

}  // namespace ombrix::fileserver
