/*
 * Builds the HTML index in two steps. indexEntries joins the table of named profiles, whose counts
 * it reads at that moment, with three fixed routes and sorts the result. renderIndexPage then
 * turns the entries it is given into a table of links and a list of descriptions, escaping names
 * and descriptions on the way. The descriptions come from a static map keyed by profile name, so a
 * new profile needs an entry there to be described.
 */
#include "pkg/cpprof/index_page.hpp"

#include <algorithm>
#include <map>

#include "pkg/cpprof/named_profiles.hpp"
#include "pkg/cpprof/task_profile.hpp"
#include "pkg/httpserver/escape.hpp"

namespace ombrix::cpprof {
namespace {

const std::map<std::string, std::string>& descriptions() {
  // Built on the first call and kept until the program ends, so the returned reference and
  // iterators into the map stay valid.
  static const std::map<std::string, std::string> d = {
      {"allocs", "A sampling of all past memory allocations"},
      {"block", "Stack traces that led to blocking on synchronization primitives"},
      {"cmdline", "The command line invocation of the current program"},
      {kTaskProfileName,
       "The stacks of all the server's current tasks. With debug=2 they come in the same "
       "format as an unrecovered failure prints."},
      {"heap",
       "Sampled memory allocations whose objects are still alive. A gc value above 0 runs a "
       "garbage collection before the heap sample is taken."},
      {"mutex", "Stack traces of holders of contended mutexes"},
      {"profile",
       "A CPU profile over the number of seconds that the seconds parameter gives. Open the "
       "downloaded file in speedscope or any other viewer of pprof profiles."},
      {"threadcreate", "Stack traces that led to the creation of new OS threads"},
      {"trace",
       "The connections, requests and waits of this server, recorded for the number of "
       "seconds that the seconds parameter gives. Open the downloaded file in Perfetto UI, "
       "chrome://tracing or speedscope."},
  };
  return d;
}

// A name without a description gives empty text, so the entry is still listed.
std::string describe(const std::string& name) {
  auto it = descriptions().find(name);
  return it == descriptions().end() ? std::string() : it->second;
}

}  // namespace

std::vector<IndexEntry> indexEntries() {
  std::vector<IndexEntry> entries;
  for (const auto& p : namedProfiles()) {
    entries.push_back({std::string(p.name), p.count(), describe(std::string(p.name))});
  }
  // These are not in namedProfiles and hold no records to count, hence the 0.
  for (const char* fixed : {"cmdline", "profile", "trace"}) {
    entries.push_back({fixed, 0, describe(fixed)});
  }
  // Needed because the fixed names were appended last: "cmdline" has to move between "block" and
  // "heap", for example.
  std::sort(entries.begin(), entries.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return a.name < b.name; });
  return entries;
}

std::string renderIndexPage(const std::vector<IndexEntry>& entries) {
  using httpserver::htmlEscape;
  std::string page =
      "<html>\n"
      "<head>\n"
      "<title>/debug/pprof/</title>\n"
      "<style>\n"
      ".profile-name{\n"
      "\tdisplay:inline-block;\n"
      "\twidth:6rem;\n"
      "}\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "/debug/pprof/\n"
      "<br>\n"
      "<p>Set debug=1 as a query parameter to export in legacy text format</p>\n"
      "<br>\n"
      "Types of profiles available:\n"
      "<table>\n"
      "<thead><td>Count</td><td>Profile</td></thead>\n";
  for (const auto& e : entries) {
    // The escaped name goes into both the link text and a single-quoted attribute, so quotes must
    // be escaped too. The link is relative and resolves below the index only when the page's own
    // URL ends in a slash.
    const auto name = htmlEscape(e.name);
    page += "<tr><td>" + std::to_string(e.count) + "</td><td><a href='" + name + "?debug=1'>" +
            name + "</a></td></tr>\n";
  }
  page += "</table>\n";
  // This link is written whatever the entries are. It asks for debug=2, the second text form,
  // while the table rows ask for debug=1.
  page += std::string("<a href=\"") + kTaskProfileName + "?debug=2\">full " + kTaskProfileName +
          " stack dump</a>\n";
  page +=
      "<br>\n"
      "<p>\n"
      "Profile Descriptions:\n"
      "<ul>\n";
  // A second pass over the same entries, so the descriptions follow the order of the table.
  for (const auto& e : entries) {
    page += "<li><div class=profile-name>" + htmlEscape(e.name) + ": </div> " +
            htmlEscape(e.description) + "</li>\n";
  }
  page +=
      "</ul>\n"
      "</p>\n"
      "</body>\n"
      "</html>";
  return page;
}

}  // namespace ombrix::cpprof
