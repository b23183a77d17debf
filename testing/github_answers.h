// The argument lists App's GitHub client gives gh for repositories and pull requests, and
// builders of the JSON gh answers them with, for fakes that declare those answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_tool.h"

namespace tamberlow::testing {

// The fields gh is asked for by `repo view` and `pr list`.
inline constexpr std::string_view kRepoViewFields =
    "id,name,nameWithOwner,description,updatedAt,isPrivate,isArchived,owner";
// The list is comma separated without spaces, as --json takes it. prRowJSON answers every field
// named here, so a field added to one belongs in the other too.
inline constexpr std::string_view kPullRequestListFields =
    "number,title,url,author,updatedAt,isDraft,additions,deletions,changedFiles,assignees,"
    "reviewRequests,labels,reviewDecision,headRefOid,baseRefOid";

// The key is in owner/name form, and the answer to this call is built by repoViewJSON. The field
// list is a string_view, which needs the explicit conversion to a string.
inline std::vector<FakeArg> repoViewArgs(const std::string& key) {
  return {"repo", "view", key, "--json", std::string(kRepoViewFields)};
}
// Asks for open pull requests, at most 100 of them; prRowJSON builds the rows of the answer.
inline std::vector<FakeArg> prListArgs(const std::string& key) {
  return {"pr",   "list",    "-R",  key,      "--state",
          "open", "--limit", "100", "--json", std::string(kPullRequestListFields)};
}
// For "acme" the search reads "org:acme is:pr is:open archived:false sort:updated-desc". GitHub
// searches pull requests under the type ISSUE, and is:pr leaves the issues out. The glob fixes the
// start of the query and accepts whatever follows the comma, so the selected fields can change
// without touching this list.
inline std::vector<FakeArg> orgSearchArgs(const std::string& org) {
  return {"api", "graphql",
          "-f",  "search=org:" + org + " is:pr is:open archived:false sort:updated-desc",
          "-f",  FakeArg::glob("query=query($search:String!){search(type:ISSUE,*")};
}
// Page 2 gives "page=2" between the page size and the filters. The commas of the affiliation list
// are written as %2C within the URL.
inline std::vector<FakeArg> accessiblePageArgs(int page) {
  return {"api", "user/repos?per_page=100&page=" + std::to_string(page) +
                     "&affiliation=owner%2Ccollaborator%2Corganization_member&visibility=all"
                     "&sort=full_name&direction=asc"};
}

// The login "ada" gets the name "The ada". It is inserted without JSON escaping, here as in the
// builders below, so a quote or backslash in an argument would break the document.
inline std::string userJSON(const std::string& login) {
  return R"({"login":")" + login + R"(","name":"The )" + login +
         R"(","avatar_url":"https://avatars.example/)" + login + R"("})";
}

// gh's answer to `repo view owner/name`.
inline std::string repoViewJSON(const std::string& owner, const std::string& name,
                                bool archived = false) {
  // Octo and Widgets give the id "R_Octo_Widgets" and the nameWithOwner "Octo/Widgets". The
  // archived flag is written as a bare JSON boolean, not as a string.
  return R"({"id":"R_)" + owner + "_" + name + R"(","name":")" + name + R"(","nameWithOwner":")" +
         owner + "/" + name + R"(","description":"About )" + name +
         R"(","updatedAt":"2026-01-01T00:00:00Z","isPrivate":false,"isArchived":)" +
         (archived ? "true" : "false") + R"(,"owner":{"login":")" + owner + R"("}})";
}

// One entry of the REST listing of accessible repositories.
inline std::string restRepoJSON(const std::string& owner, const std::string& name, int64_t id) {
  // The REST listing uses snake_case keys and a numeric id, where repoViewJSON has camelCase keys
  // and a text id. The same repository therefore needs both builders.
  return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","full_name":")" + owner +
         "/" + name + R"(","description":"","clone_url":"https://github.com/)" + owner + "/" +
         name + R"(.git","updated_at":"2026-01-01T00:00:00Z","private":false,"archived":false,)" +
         R"("owner":{"login":")" + owner + R"("}})";
}

// One row of `pr list`.
inline std::string prRowJSON(int64_t number, const std::string& updatedAt,
                             const std::string& author = "someone") {
  // The number also shapes title and url, so 7 becomes "PR 7". updatedAt goes in verbatim, which
  // lets a test choose the order of its rows. The head and base ids are the same in every row.
  return R"({"number":)" + std::to_string(number) + R"(,"title":"PR )" + std::to_string(number) +
         R"(","url":"https://github.com/pr/)" + std::to_string(number) +
         R"(","author":{"login":")" + author + R"("},"updatedAt":")" + updatedAt +
         R"(","isDraft":false,"additions":1,"deletions":2,"changedFiles":3,"assignees":[],)" +
         R"("reviewRequests":[],"labels":[],"reviewDecision":"","headRefOid":"h1",)" +
         R"("baseRefOid":"b1"})";
}

}  // namespace tamberlow::testing
