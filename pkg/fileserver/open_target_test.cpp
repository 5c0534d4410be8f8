/*
 * Checks the errno-to-reply table, the rewriting of open errors against a real directory tree, and
 * openFile itself. The tests that touch files build them in a ShareTree and use paths below its
 * root. openNow turns the coroutine into a plain call, so the last test can inspect its result
 * directly.
 */
#include "pkg/fileserver/open_target.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cerrno>

#include "pkg/fileserver/file_server_test_support.hpp"

namespace ombrix::fileserver {
namespace {

TEST(ErrorReplyFor, MapsErrorsToThreeReplies) {
  struct Case {
    int errnum;
    int status;
    std::string_view message;
  };
  // ENOTDIR gives 500 here because errorReplyFor looks at no path; it becomes a 404 only if
  // explainOpenError has turned it into ENOENT first.
  for (const Case& c :
       {Case{ENOENT, 404, "404 page not found"}, Case{EACCES, 403, "403 Forbidden"},
        Case{EPERM, 403, "403 Forbidden"}, Case{ENOTDIR, 500, "500 Internal Server Error"},
        Case{ELOOP, 500, "500 Internal Server Error"},
        Case{ENAMETOOLONG, 500, "500 Internal Server Error"},
        Case{EIO, 500, "500 Internal Server Error"}}) {
    ErrorReply reply = errorReplyFor(c.errnum);
    EXPECT_EQ(reply.status, c.status) << c.errnum;
    EXPECT_EQ(reply.message, c.message) << c.errnum;
  }
}

TEST(ExplainOpenError, FileInThePathMeansDoesNotExist) {
  testing::ShareTree tree;
  tree.file("notes.txt", "x");
  tree.dir("d");
  std::string root = tree.root().string();
  EXPECT_EQ(explainOpenError(ENOTDIR, root + "/notes.txt/more"), ENOENT);
  // No non-directory is found: d/notes.txt itself does not exist, so stat fails there and the
  // errno comes back unchanged.
  EXPECT_EQ(explainOpenError(ENOTDIR, root + "/d/notes.txt"), ENOTDIR);  // every prefix a directory
  EXPECT_EQ(explainOpenError(ELOOP, root + "/gone/x"), ELOOP);           // a prefix cannot be read
  EXPECT_EQ(explainOpenError(EACCES, root + "/notes.txt/more"), EACCES);  // passed through as is
  EXPECT_EQ(explainOpenError(ENOENT, root + "/notes.txt/more"), ENOENT);
}

httpserver::Result<OpenedFile> openNow(const std::string& path) {
  asio::io_context ctx;
  auto opened = asio::co_spawn(ctx, openFile(path), asio::use_future);
  // run() returns once the coroutine has finished, so get() finds its result ready.
  ctx.run();
  return opened.get();
}

TEST(OpenFile, OpensAndReadsStatus) {
  testing::ShareTree tree;
  tree.file("f", "12345");
  auto opened = openNow((tree.root() / "f").string());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status.st_size, 5);
  EXPECT_GE(opened->fd.get(), 0);
  auto missing = openNow((tree.root() / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum, ENOENT);
}

}  // namespace
}  // namespace ombrix::fileserver
