/*
 * Checks the file handler's replies against a share tree built on disk. The fixture fills the tree
 * before a test runs, and the tests send requests through a server harness and compare status
 * lines, header fields and bodies; one test calls the handler's offerDirect itself. The handler
 * looks at the tree when a request comes, so tests and the derived fixture may add entries after
 * the server exists. Redirects and plain errors are driven by tables. Two tests touch state of the
 * whole process, the working directory and the user ids: the first puts it back, the second
 * changes it only in a child.
 */
#include "pkg/fileserver/file_server.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>

#include "pkg/fileserver/file_server_test_support.hpp"
#include "pkg/httpserver/direct_reply.hpp"
#include "pkg/httpserver/request.hpp"
#include "test/support/case_name.hpp"
#include "test/support/in_child.hpp"

namespace ombrix::fileserver {
namespace {

using testsupport::namedBy;

using testing::FileServerHarness;
using testing::kModDate;
using testing::Reply;
using testing::ShareTree;

class FileServerTest : public ::testing::Test {
 protected:
  FileServerTest() : server_(tree_.root().string()) {
    tree_.file("file.txt", "text");
    tree_.dir("sub");
    // The creation order differs from the byte order A, B.txt, a, b that the listing must show,
    // where upper case sorts before lower case.
    for (const char* name : {"b", "A", "a", "B.txt"}) tree_.file(std::string("sub/") + name, "x");
    // Adding an entry renews a directory's modification time, so the touch has to follow the last
    // one; tests expect kModDate as the Last-Modified of /sub/.
    tree_.touch("sub");
    tree_.dir("my dir");
    tree_.dir("withindex");
    tree_.file("withindex/index.html", "<p>index");
    tree_.dir("odd");
    for (const char* name : {"a b.txt", "x:y", "R&D.txt", "q?.txt", "résumé.pdf", "#h", "100%"}) {
      tree_.file(std::string("odd/") + name, "x");
    }
    tree_.dir("odd/docs");
    // A relative link target is resolved from the link's own directory, so "../sub" inside odd
    // means the root's sub.
    std::filesystem::create_directory_symlink("../sub", tree_.root() / "odd/lib");
    tree_.touch("odd");
    tree_.dir("empty");
    ::mkfifo((tree_.root() / "pipe").c_str(), 0644);
    // Like the pipe above, the device behind this link is neither a regular file nor a directory;
    // both must be answered with 403.
    std::filesystem::create_symlink("/dev/null", tree_.root() / "devnull");
  }

  // Must stay declared before server_: members are built in this order, and server_ takes its root
  // path from tree_.
  ShareTree tree_;
  FileServerHarness server_;
};

// The offer takes a regular file's request whose path no cleaning changes; every other path
// goes the long road, where a path that cleaning changes is redirected by the router.
TEST_F(FileServerTest, OfferTakesOnlyAPathThatCleaningLeavesAsItIs) {
  // The handler is called without a server, so no router has redirected or altered the path before
  // offerDirect sees it.
  httpserver::HandlerPtr handler = FileServer(tree_.root().string());
  struct Case {
    std::string path;
    bool taken;
  } cases[] = {
      {"/file.txt", true},
      {"/sub/B.txt", true},
      {"/sub/../file.txt", false},
      {"//file.txt", false},
      {"/./file.txt", false},
      {"/sub/./B.txt", false},
      {"/sub//B.txt", false},
      {"/file.txt/", false},
      {"file.txt", false},
      {"/sub", false},
      {"/withindex/index.html", false},
      {std::string("/file.txt\0x", 11), false},
  };
  // Two refused paths are clean: "/sub" is a directory, and a path ending in /index.html is
  // answered with a redirect. The last case passes its length, 9 bytes of "/file.txt" plus NUL
  // plus "x" makes 11, because the string would otherwise stop at the NUL and equal the first
  // case.
  for (const Case& c : cases) {
    httpserver::Request r;
    r.method = "GET";
    r.url.path = c.path;
    httpserver::DirectReply reply;
    EXPECT_EQ(handler->offerDirect(r, reply), c.taken) << c.path;
  }
}

// The length can be worked out by hand: an entry takes 16 fixed bytes plus its name twice, so 18
// for each of A, a and b and 26 for B.txt. With 6 bytes for the opening line and 7 for the closing
// one, that gives 80 + 13 = 93.
TEST_F(FileServerTest, ListingExactBytes) {
  EXPECT_EQ(server_.raw("GET", "/sub/"),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Date: DATE\r\n"
            "Content-Length: 93\r\n"
            "\r\n"
            "<pre>\n"
            "<a href=\"A\">A</a>\n"
            "<a href=\"B.txt\">B.txt</a>\n"
            "<a href=\"a\">a</a>\n"
            "<a href=\"b\">b</a>\n"
            "</pre>\n");
}

// The link and the visible text are escaped by different rules: "&" stays as it is in the href but
// becomes "&amp;" in the text, while "#", "%", "?", spaces and non-ASCII bytes are percent-encoded
// only in the href. "x:y" gets "./" in front because a client would otherwise read "x:" as a URL
// scheme. The link lib has no slash, although it leads to a directory.
TEST_F(FileServerTest, ListingEscapesNamesAndMarksOnlyRealDirectories) {
  EXPECT_EQ(server_.get("/odd/").body,
            "<pre>\n"
            "<a href=\"%23h\">#h</a>\n"
            "<a href=\"100%25\">100%</a>\n"
            "<a href=\"R&D.txt\">R&amp;D.txt</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"docs/\">docs/</a>\n"
            "<a href=\"lib\">lib</a>\n"
            "<a href=\"q%3F.txt\">q?.txt</a>\n"
            "<a href=\"r%C3%A9sum%C3%A9.pdf\">résumé.pdf</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "</pre>\n");
}

TEST_F(FileServerTest, EmptyDirectoryListing) {
  EXPECT_EQ(server_.get("/empty/").body, "<pre>\n</pre>\n");
}

// The listing gives the link without a slash, so a client following it arrives here first. The
// redirect to "lib/" adds the slash, without which the relative links in the listing would resolve
// against /odd/ instead.
TEST_F(FileServerTest, SymlinkedDirectoryRedirectsThenLists) {
  Reply redirect = server_.get("/odd/lib");
  EXPECT_EQ(redirect.statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(redirect.field("Location"), "lib/");
  EXPECT_EQ(server_.get("/odd/lib/").body, server_.get("/sub/").body);
}

// Files are made in descending order, so the creation order cannot pass for a sorted one. Adding
// 100000 gives all names six digits, which makes byte order equal numeric order. The body is 5000
// entries of 28 bytes plus 13, or 140013 bytes, and must come chunked.
TEST_F(FileServerTest, LargeListingInOrder) {
  constexpr int kCount = 5000;
  tree_.dir("many");
  for (int i = kCount - 1; i >= 0; --i) tree_.file("many/" + std::to_string(100000 + i), "");
  Reply reply = server_.get("/many/");
  EXPECT_EQ(reply.field("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(reply.has("Content-Length"));
  std::string expected = "<pre>\n";
  for (int i = 0; i < kCount; ++i) {
    std::string name = std::to_string(100000 + i);
    expected += "<a href=\"" + name + "\">" + name + "</a>\n";
  }
  expected += "</pre>\n";
  // Undo the chunked framing.
  std::string body;
  std::string_view rest = reply.body;
  // A chunk is its size in hex, CRLF, the data, CRLF; size 0 ends the body. For "5\r\nhello\r\n"
  // lineEnd is 1, the data starts at 3, and 1 + 2 + 5 + 2 = 10 bytes are dropped to reach the next
  // chunk.
  for (;;) {
    std::size_t lineEnd = rest.find("\r\n");
    std::size_t size = std::stoul(std::string(rest.substr(0, lineEnd)), nullptr, 16);
    if (size == 0) break;
    body += rest.substr(lineEnd + 2, size);
    rest.remove_prefix(lineEnd + 2 + size + 2);
  }
  EXPECT_EQ(body, expected);
}

TEST_F(FileServerTest, HeadOfListingHasSameHeaders) {
  Reply get = server_.get("/sub/");
  Reply head = server_.request("HEAD", "/sub/");
  EXPECT_EQ(head.statusLine, get.statusLine);
  EXPECT_EQ(head.fields, get.fields);
  EXPECT_EQ(head.body, "");
}

// A date equal to the directory's own counts as not modified. The condition applies to GET and
// HEAD only, so the POST with the same header gets the full listing.
TEST_F(FileServerTest, DirectoryIfModifiedSince) {
  std::string since = "If-Modified-Since: " + std::string(kModDate) + "\r\n";
  EXPECT_EQ(server_.raw("GET", "/sub/", since),
            "HTTP/1.1 304 Not Modified\r\n"
            "Date: DATE\r\n"
            "\r\n");
  EXPECT_EQ(server_.request("HEAD", "/sub/", since).statusLine, "HTTP/1.1 304 Not Modified");
  Reply post = server_.request("POST", "/sub/", since);
  EXPECT_EQ(post.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(post.field("Last-Modified"), kModDate);
  // Other conditions and ranges are not looked at for directories.
  Reply ranged = server_.get("/sub/", "Range: bytes=0-0\r\nIf-Match: \"x\"\r\n");
  // Had they been evaluated, the range would have given 206 and the If-Match, which no entity tag
  // here meets, 412.
  EXPECT_EQ(ranged.statusLine, "HTTP/1.1 200 OK");
  EXPECT_FALSE(ranged.has("Accept-Ranges"));
}

TEST_F(FileServerTest, IndexFileTakesTheDirectorysPlace) {
  Reply reply = server_.get("/withindex/");
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, "<p>index");
  EXPECT_EQ(reply.field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.field("Last-Modified"), kModDate);
  EXPECT_EQ(reply.field("Accept-Ranges"), "bytes");
  // The index gets the treatment of a regular file, ranges included: offset 3 skips the three
  // bytes of "<p>".
  EXPECT_EQ(server_.get("/withindex/", "Range: bytes=3-\r\n").body, "index");
}

// The target is written as it goes on the request line, still percent-encoded; the location is the
// exact header value expected.
struct RedirectCase {
  std::string_view target;
  std::string_view location;
};

class Redirects : public FileServerTest, public ::testing::WithParamInterface<RedirectCase> {
 protected:
  // Names whose bytes would lead a client elsewhere if the Location carried them as they are.
  Redirects() {
    tree_.dir("names");
    for (const char* name :
         {"q?d", "nl\nd", " lead", "trail ", "100%", "tab\td", "del\x7f", "café"})
      tree_.dir(std::string("names/") + name);
    for (const char* name : {"q?.txt", "100%.txt", "#h", "end "})
      tree_.file(std::string("names/") + name, "x");
    // Shows in one name that inner spaces stay as they are while "#" is encoded; a bare "#" would
    // start a fragment and cut the path short.
    std::filesystem::create_directory_symlink("../sub", tree_.root() / "names/link to dir #1");
  }
};

// Comparing the whole reply also proves that a redirect has an empty body and no Content-Type.
TEST_P(Redirects, RelativeLocation) {
  std::string raw = server_.raw("GET", GetParam().target);
  EXPECT_EQ(raw, "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::string(GetParam().location) +
                     "\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Redirects,
    ::testing::Values(
        RedirectCase{"/index.html", "./"}, RedirectCase{"/nothing/index.html", "./"},
        RedirectCase{"/sub/index.html?v=2", "./?v=2"}, RedirectCase{"/sub", "sub/"},
        RedirectCase{"/sub?x=1", "sub/?x=1"}, RedirectCase{"/withindex", "withindex/"},
        RedirectCase{"/file.txt/", "../file.txt"},
        RedirectCase{"/file.txt/?a=%20", "../file.txt?a=%20"}, RedirectCase{"/my%20dir", "my dir/"},
        RedirectCase{"/names/link%20to%20dir%20%231", "link to dir %231/"},
        RedirectCase{"/names/q%3Fd", "q%3Fd/"}, RedirectCase{"/names/q%3Fd?x=%3F", "q%3Fd/?x=%3F"},
        RedirectCase{"/names/nl%0Ad", "nl%0Ad/"}, RedirectCase{"/names/%20lead", "%20lead/"},
        RedirectCase{"/names/trail%20", "trail%20/"}, RedirectCase{"/names/100%25", "100%25/"},
        RedirectCase{"/names/tab%09d", "tab%09d/"}, RedirectCase{"/names/del%7F", "del%7F/"},
        RedirectCase{"/names/caf%C3%A9", "café/"}, RedirectCase{"/names/q%3F.txt/", "../q%3F.txt"},
        RedirectCase{"/names/q%3F.txt/?a", "../q%3F.txt?a"},
        RedirectCase{"/names/100%25.txt/", "../100%25.txt"},
        RedirectCase{"/names/%23h/", "../%23h"}, RedirectCase{"/names/end%20/", "../end%20"}),
    namedBy(&RedirectCase::target));

struct ErrorCase {
  std::string_view target;
  std::string_view statusLine;
  std::string_view body;
};

class Errors : public FileServerTest, public ::testing::WithParamInterface<ErrorCase> {};

// No Last-Modified may appear even where the target exists, as with /pipe.
TEST_P(Errors, PlainErrorReply) {
  Reply reply = server_.get(GetParam().target);
  EXPECT_EQ(reply.statusLine, GetParam().statusLine) << GetParam().target;
  EXPECT_EQ(reply.body, GetParam().body) << GetParam().target;
  EXPECT_EQ(reply.field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.field("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(reply.has("Last-Modified"));
}

constexpr std::string_view k404 = "HTTP/1.1 404 Not Found";
constexpr std::string_view k403 = "HTTP/1.1 403 Forbidden";
constexpr std::string_view k500 = "HTTP/1.1 500 Internal Server Error";

// Going below a regular file counts as not found, like a missing name. "%00" decodes to a NUL
// byte, which no file name can hold, and gives 500 rather than 404. For /pipe the reply must come
// although the FIFO has no writer, a state in which a plain blocking open for reading would wait.
INSTANTIATE_TEST_SUITE_P(Table, Errors,
                         ::testing::Values(ErrorCase{"/missing", k404, "404 page not found\n"},
                                           ErrorCase{"/missing/deeper/", k404,
                                                     "404 page not found\n"},
                                           ErrorCase{"/file.txt/x", k404, "404 page not found\n"},
                                           ErrorCase{"/file.txt/x/y", k404, "404 page not found\n"},
                                           ErrorCase{"/a%00b", k500, "500 Internal Server Error\n"},
                                           ErrorCase{"/pipe", k403, "403 Forbidden\n"},
                                           ErrorCase{"/devnull", k403, "403 Forbidden\n"}),
                         namedBy(&ErrorCase::target));

// An index.html of the wrong kind does not fall back to the directory listing.
TEST_F(FileServerTest, IndexFileThatIsNotAFileIsForbidden) {
  tree_.dir("fifoindex");
  ::mkfifo((tree_.root() / "fifoindex/index.html").c_str(), 0644);
  Reply reply = server_.get("/fifoindex/");
  EXPECT_EQ(reply.statusLine, k403);
  EXPECT_EQ(reply.body, "403 Forbidden\n");
}

// 300 bytes exceed the 255 that common file systems allow in one name, so the lookup fails with an
// error other than "no such file".
TEST_F(FileServerTest, LongNameIsAServerError) {
  Reply reply = server_.get("/" + std::string(300, 'n'));
  EXPECT_EQ(reply.statusLine, k500);
  EXPECT_EQ(reply.body, "500 Internal Server Error\n");
}

// The link points to itself, so resolving it never reaches a file and the system gives up with an
// error.
TEST_F(FileServerTest, SymlinkLoopIsAServerError) {
  std::filesystem::create_symlink("loop", tree_.root() / "loop");
  EXPECT_EQ(server_.get("/loop").statusLine, k500);
}

// Not in the thread-sanitizer build: when the tests run as root, the test serves from a
// forked child, and that build cannot start threads after a fork of a process that has some.
#if !defined(__SANITIZE_THREAD__)
// Requests the targets from a file handler on the tree and returns one line per reply:
// target, status line and body. Root may read every file, so when the tests run as root the
// requests run in a child that has given up root for the unprivileged user 65534 (nobody).
std::expected<std::string, std::string> answersAsUnprivilegedUser(
    const std::string& root, const std::vector<std::string_view>& targets) {
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // The server is made after the switch, so it does all its work as the unprivileged user. A
  // failed step returns the reason instead of answers that root's rights would falsify.
  auto serve = [&]() -> std::expected<std::string, std::string> {
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        return std::unexpected(std::string("cannot give up root: ") + std::strerror(errno));
    }
    FileServerHarness server(root);
    std::string answers;
    for (std::string_view target : targets) {
      Reply reply = server.get(target);
      answers += std::string(target) + " -> " + reply.statusLine + " | " + reply.body + "\n";
    }
    return answers;
  };
  // Giving up root cannot be undone in the process, so only a child may do it; a user who is not
  // root already meets the permission checks and can serve directly.
  if (::geteuid() != 0) return serve();
  return testsupport::runInChild(serve);
}

TEST(FileServerPermissions, UnreadableTargetsAreForbidden) {
  ShareTree tree;
  // Everyone may pass the share root, so only each target's own mode decides.
  ::chmod(tree.root().c_str(), 0755);
  tree.file("readable", "yes");
  tree.file("secret", "x");
  tree.dir("locked");
  // This directory later gets 0644, which allows reading its entries but not passing through it,
  // so inner stays out of reach although its own mode is not changed. The file has to be made
  // before that mode is set.
  tree.dir("unsearchable");
  tree.file("unsearchable/inner", "x");
  struct Case {
    std::string_view target;
    std::string_view answer;
  } cases[] = {
      {"/readable", "HTTP/1.1 200 OK | yes"},  // the user does reach the tree
      {"/secret", "HTTP/1.1 403 Forbidden | 403 Forbidden\n"},
      {"/locked/", "HTTP/1.1 403 Forbidden | 403 Forbidden\n"},
      {"/unsearchable/inner", "HTTP/1.1 403 Forbidden | 403 Forbidden\n"},
  };
  ::chmod((tree.root() / "readable").c_str(), 0644);
  ::chmod((tree.root() / "secret").c_str(), 0);
  ::chmod((tree.root() / "locked").c_str(), 0);
  ::chmod((tree.root() / "unsearchable").c_str(), 0644);
  std::vector<std::string_view> targets;
  std::string want;
  // The expected text is built in the same line format and order that answersAsUnprivilegedUser
  // uses, so one comparison covers all targets.
  for (const Case& c : cases) {
    targets.push_back(c.target);
    want += std::string(c.target) + " -> " + std::string(c.answer) + "\n";
  }
  auto answers = answersAsUnprivilegedUser(tree.root().string(), targets);
  // The tree must be removable again, whoever runs the tests.
  ::chmod((tree.root() / "locked").c_str(), 0755);
  ::chmod((tree.root() / "unsearchable").c_str(), 0755);
  // ASSERT_TRUE leaves the test when it fails, so it has to come after the modes are restored.
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ(*answers, want);
}
#endif

// A missing root is no error when the handler is made; it shows in the replies. The index redirect
// is decided before any file is looked up and so still works.
TEST_F(FileServerTest, MissingRootIsNotFoundExceptIndexRedirect) {
  FileServerHarness missing((tree_.root() / "does-not-exist").string());
  for (std::string_view target : {"/", "/file.txt", "/sub/"}) {
    EXPECT_EQ(missing.get(target).statusLine, k404) << target;
  }
  EXPECT_EQ(missing.get("/x/index.html").statusLine, "HTTP/1.1 301 Moved Permanently");
}

// An empty root means the working directory, so the requests must be sent while that is the tree,
// and the old directory is restored before the tree goes away.
TEST_F(FileServerTest, RelativeRootAndAnyMethod) {
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(tree_.root());
  FileServerHarness relative("");
  EXPECT_EQ(relative.get("/file.txt").body, "text");
  EXPECT_EQ(relative.request("DELETE", "/file.txt").body, "text");
  std::filesystem::current_path(previous);
  // DELETE was answered like GET and must have left the file in place.
  EXPECT_TRUE(std::filesystem::exists(tree_.root() / "file.txt"));
}

}  // namespace
}  // namespace ombrix::fileserver
