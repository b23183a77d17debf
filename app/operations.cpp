/*
 * Builds the table through which the page calls the application by name. An entry ties a name and
 * its argument types to a lambda that passes the call to the App or to one of its parts, such as
 * sources(), sessions() or publications(). Calls that carry the ID of a session, chapter, note,
 * draft, judgment or operation go through afterChecks first, with the checks given ahead of the
 * work. The lambdas hold the App by reference, so it must outlive the returned table.
 */
#include "app/operations.h"

#include "app/software_update.h"
#include "app/third_party_notices.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {

// An ID the page gives is short printable text; anything else is refused before it reaches
// the store or a tool.
base::Status pageID(std::string_view kind, const std::string& id) {
  // An empty status means success. The kind serves only the message, as in "invalid draft ID"; the
  // refused text itself is not repeated there.
  if (base::validID(id)) return {};
  return base::fail(fmt::format("invalid {} ID", kind));
}

// Stops at the first invalid ID and returns its error. An empty list passes, so whether a call may
// come without any IDs is for the called method to decide.
base::Status pageIDs(std::string_view kind, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) TAMBERLOW_TRY(pageID(kind, id));
  return {};
}

base::Status sessionID(const std::string& id) { return pageID("session", id); }

// The organizations the page hands back for an access check are the ones ListSources gave it;
// the check answers them with their texts, so texts longer than GitHub's are refused.
constexpr size_t kMaxOrganizationTextBytes = 2048;

// The limit holds for each text by itself and counts bytes, not characters: 2048 bytes pass and
// 2049 are refused. One text that is too long refuses the whole list.
base::Status pageOrganizations(const std::vector<domain::Organization>& organizations) {
  for (const domain::Organization& o : organizations) {
    // Pointers let the loop visit the five texts without copying them; a braced list of strings
    // would copy each one. They point into o and are good for this pass of the outer loop only.
    for (const std::string* text : {&o.Login, &o.Name, &o.AvatarURL, &o.AccessStatus, &o.SsoURL}) {
      if (text->size() > kMaxOrganizationTextBytes) {
        return base::fail("invalid organization: text too long");
      }
    }
  }
  return {};
}

}  // namespace

// To add an operation, write its name twice, as the key and as the first argument of
// bindOperation, and keep the two equal. The template arguments are the page's arguments in order
// and must match the lambda's parameters. A key used a second time would replace the earlier entry
// without any notice.
shell::Operations appOperations(App& app) {
  shell::Operations ops;
  ops["OpenThirdPartyNotices"] = bindOperation<>(
      "OpenThirdPartyNotices", [&app] { return openThirdPartyNotices(app.appContext()); });

  // Environment, sources, repository catalogues and the inbox.
  ops["Bootstrap"] = bindOperation<>("Bootstrap", [&app] { return app.Bootstrap(); });
  ops["RefreshEnvironment"] =
      bindOperation<>("RefreshEnvironment", [&app] { return app.RefreshEnvironment(); });
  ops["RefreshAccount"] =
      bindOperation<>("RefreshAccount", [&app] { return app.RefreshAccount(); });
  ops["ListSources"] =
      bindOperation<>("ListSources", [&app] { return app.sources().ListSources(); });
  ops["RefreshSourceAccess"] = bindOperation<std::vector<domain::Organization>>(
      "RefreshSourceAccess", [&app](const std::vector<domain::Organization>& o) {
        // The check is worked out first and the work is passed as a lambda, so it can be held back
        // when the check fails. That inner lambda borrows its surroundings by reference and must
        // therefore run before this call returns.
        return afterChecks({pageOrganizations(o)},
                           [&] { return app.sources().RefreshSourceAccess(o); });
      });
  ops["RefreshSelectedRepositories"] = bindOperation<>("RefreshSelectedRepositories", [&app] {
    return app.sources().RefreshSelectedRepositories();
  });
  ops["ListAccessibleRepositories"] = bindOperation<AccessibleRepositorySearchInput>(
      "ListAccessibleRepositories", [&app](const AccessibleRepositorySearchInput& in) {
        return app.sources().ListAccessibleRepositories(in);
      });
  ops["RefreshAccessibleRepositories"] = bindOperation<AccessibleRepositoryRefreshInput>(
      "RefreshAccessibleRepositories", [&app](const AccessibleRepositoryRefreshInput& in) {
        return app.sources().RefreshAccessibleRepositories(in);
      });
  ops["ListCachedOwnerRepositories"] =
      bindOperation<std::string>("ListCachedOwnerRepositories", [&app](const std::string& owner) {
        return app.sources().ListCachedOwnerRepositories(owner);
      });
  ops["RefreshOwnerRepositories"] = bindOperation<RepositoryPageInput>(
      "RefreshOwnerRepositories",
      [&app](const RepositoryPageInput& in) { return app.sources().RefreshOwnerRepositories(in); });
  ops["SearchOwnerRepositories"] = bindOperation<RepositorySearchInput>(
      "SearchOwnerRepositories", [&app](const RepositorySearchInput& in) {
        return app.sources().SearchOwnerRepositories(in);
      });
  // A repository key that is not in owner/name form is not refused at this point; the inbox
  // refresh reports it later as an error under that key.
  ops["SaveSelections"] = bindOperation<std::vector<domain::SourceSelection>>(
      "SaveSelections", [&app](const std::vector<domain::SourceSelection>& s) {
        return app.sources().SaveSelections(s);
      });
  ops["RefreshInbox"] = bindOperation<>("RefreshInbox", [&app] { return app.RefreshInbox(); });
  // Review sessions, their prepared repositories, review actions and the revision delta.
  using Text = std::string;
  // Takes a pull request reference, as QueueInboxAnalysis does, where the session calls that
  // follow take a session ID; there is no ID for pageID to look at.
  ops["OpenPullRequest"] = bindOperation<domain::PullRequestRef>(
      "OpenPullRequest",
      [&app](const domain::PullRequestRef& ref) { return app.sessions().OpenPullRequest(ref); });
  // Goes to the App itself and not to sessions(), like the chapter, judgment, note and draft calls
  // below. The group an operation stands in does not tell which object serves it.
  ops["RefreshPullRequestContext"] =
      bindOperation<Text>("RefreshPullRequestContext", [&app](const Text& id) {
        return afterChecks({sessionID(id)}, [&] { return app.RefreshPullRequestContext(id); });
      });
  ops["GetSession"] = bindOperation<Text>("GetSession", [&app](const Text& id) {
    return afterChecks({sessionID(id)}, [&] { return app.sessions().GetSession(id); });
  });
  ops["GetChangedFiles"] = bindOperation<Text>("GetChangedFiles", [&app](const Text& id) {
    return afterChecks({sessionID(id)}, [&] { return app.sessions().GetChangedFiles(id); });
  });
  ops["GetDiff"] = bindOperation<Text, Text>("GetDiff", [&app](const Text& id, const Text& path) {
    return afterChecks({sessionID(id)}, [&] { return app.sessions().GetDiff(id, path); });
  });
  ops["GetFile"] = bindOperation<Text, Text, Text>(
      "GetFile", [&app](const Text& id, const Text& path, const Text& revision) {
        return afterChecks({sessionID(id)},
                           [&] { return app.sessions().GetFile(id, path, revision); });
      });
  ops["SetChapterStatus"] = bindOperation<Text, Text, Text>(
      "SetChapterStatus", [&app](const Text& id, const Text& chapter, const Text& status) {
        // Both statuses are worked out, from left to right, before afterChecks is entered, so a
        // check must be cheap and must not rely on an earlier one having passed.
        return afterChecks({sessionID(id), pageID("chapter", chapter)},
                           [&] { return app.SetChapterStatus(id, chapter, status); });
      });
  ops["SetJudgmentDecision"] = bindOperation<Text, Text, Text, Text>(
      "SetJudgmentDecision",
      [&app](const Text& id, const Text& finding, const Text& disposition, const Text& note) {
        // The ID is called finding in the parameters but judgment in the message, so the page sees
        // "invalid judgment ID".
        return afterChecks({sessionID(id), pageID("judgment", finding)},
                           [&] { return app.SetJudgmentDecision(id, finding, disposition, note); });
      });
  ops["SaveNote"] = bindOperation<NoteInput>("SaveNote", [&app](const NoteInput& input) {
    // The IDs arrive inside the input, so each is taken out and checked by itself. All three
    // follow the same rule, and the kind tells the page which one was refused.
    return afterChecks(
        {pageID("note", input.ID), sessionID(input.SessionID), pageID("chapter", input.ChapterID)},
        [&] { return app.SaveNote(input); });
  });
  ops["DeleteNote"] = bindOperation<Text>("DeleteNote", [&app](const Text& id) {
    return afterChecks({pageID("note", id)}, [&] { return app.DeleteNote(id); });
  });
  ops["SaveDraftComment"] =
      bindOperation<CommentInput>("SaveDraftComment", [&app](const CommentInput& input) {
        // The ID of a comment goes by the kind "draft" here, in DeleteDraftComment and in the
        // draft lists of PrepareReview and PreparePublish; a new call that takes one should use
        // the same word to keep the messages alike.
        return afterChecks({pageID("draft", input.ID), sessionID(input.SessionID),
                            pageID("chapter", input.ChapterID)},
                           [&] { return app.SaveDraftComment(input); });
      });
  ops["DeleteDraftComment"] = bindOperation<Text>("DeleteDraftComment", [&app](const Text& id) {
    return afterChecks({pageID("draft", id)}, [&] { return app.DeleteDraftComment(id); });
  });
  ops["GetRevisionDelta"] = bindOperation<Text>("GetRevisionDelta", [&app](const Text& id) {
    return afterChecks({sessionID(id)}, [&] { return app.GetRevisionDelta(id); });
  });
  // Analysis configuration, the queue and live operations.
  ops["GetAnalysisConfiguration"] = bindOperation<>(
      "GetAnalysisConfiguration", [&app] { return app.GetAnalysisConfiguration(); });
  ops["RefreshAnalysisHarnesses"] = bindOperation<>(
      "RefreshAnalysisHarnesses", [&app] { return app.RefreshAnalysisHarnesses(); });
  ops["SaveAnalysisDefaults"] = bindOperation<domain::AnalysisProfile>(
      "SaveAnalysisDefaults",
      [&app](const domain::AnalysisProfile& p) { return app.SaveAnalysisDefaults(p); });
  ops["StartAnalysis"] = bindOperation<Text>("StartAnalysis", [&app](const Text& id) {
    return afterChecks({sessionID(id)}, [&] { return app.analysis().StartAnalysis(id); });
  });
  ops["StartAnalysisWithProfile"] = bindOperation<Text, AnalysisRequest>(
      "StartAnalysisWithProfile", [&app](const Text& id, const AnalysisRequest& request) {
        return afterChecks({sessionID(id)},
                           [&] { return app.analysis().StartAnalysisWithProfile(id, request); });
      });
  ops["QueueInboxAnalysis"] = bindOperation<domain::PullRequestRef>(
      "QueueInboxAnalysis",
      [&app](const domain::PullRequestRef& ref) { return app.analysis().QueueInboxAnalysis(ref); });
  // Takes the ID of an operation, not of a session; a session ID passed by mistake would get
  // through the check if it is well formed, since the check looks at the form alone.
  ops["CancelOperation"] = bindOperation<Text>("CancelOperation", [&app](const Text& id) {
    return afterChecks({pageID("operation", id)},
                       [&] { return app.analysis().CancelOperation(id); });
  });
  ops["GetActiveAnalysisOperation"] =
      bindOperation<Text>("GetActiveAnalysisOperation", [&app](const Text& id) {
        return afterChecks({sessionID(id)},
                           [&] { return app.analysis().GetActiveAnalysisOperation(id); });
      });
  // Publishing and thread replies.
  using Texts = std::vector<std::string>;
  ops["PrepareReview"] = bindOperation<Text, Texts, Text>(
      "PrepareReview", [&app](const Text& id, const Texts& drafts, const Text& event) {
        // The whole list of drafts counts as one check, because pageIDs folds it into a single
        // status: with three drafts and a bad second one, the third is not looked at.
        return afterChecks({sessionID(id), pageIDs("draft", drafts)},
                           [&] { return app.publications().PrepareReview(id, drafts, event); });
      });
  ops["PreparePublish"] =
      bindOperation<Text, Texts>("PreparePublish", [&app](const Text& id, const Texts& drafts) {
        return afterChecks({sessionID(id), pageIDs("draft", drafts)},
                           [&] { return app.publications().PreparePublish(id, drafts); });
      });
  ops["DiscardPublishPreview"] = bindOperation<Text>(
      "DiscardPublishPreview",
      [&app](const Text& token) { return app.publications().DiscardPublishPreview(token); });
  // Takes a token and a digest, while DiscardPublishPreview takes the token alone. Neither is an
  // ID of the kinds checked in this table, so both go straight to publications(), which has to
  // judge them.
  ops["ConfirmPublish"] =
      bindOperation<Text, Text>("ConfirmPublish", [&app](const Text& token, const Text& digest) {
        return app.publications().ConfirmPublish(token, digest);
      });
  ops["PrepareThreadReply"] = bindOperation<Text, int64_t, Text>(
      "PrepareThreadReply", [&app](const Text& id, int64_t commentID, const Text& body) {
        // commentID is an int64_t and has no text to check, so the session ID is the one argument
        // that goes through pageID.
        return afterChecks({sessionID(id)}, [&] {
          return app.publications().PrepareThreadReply(id, commentID, body);
        });
      });
  ops["DiscardThreadReplyPreview"] = bindOperation<Text>(
      "DiscardThreadReplyPreview",
      [&app](const Text& token) { return app.publications().DiscardThreadReplyPreview(token); });
  ops["ConfirmThreadReply"] = bindOperation<Text, Text>(
      "ConfirmThreadReply", [&app](const Text& token, const Text& digest) {
        return app.publications().ConfirmThreadReply(token, digest);
      });
  // Archive and retention.
  ops["GetArchiveRetentionDays"] = bindOperation<>(
      "GetArchiveRetentionDays", [&app] { return app.archive().GetArchiveRetentionDays(); });
  ops["SetArchiveRetentionDays"] = bindOperation<int64_t>(
      "SetArchiveRetentionDays",
      [&app](int64_t days) { return app.archive().SetArchiveRetentionDays(days); });
  ops["ListArchivedSessions"] = bindOperation<>(
      "ListArchivedSessions", [&app] { return app.archive().ListArchivedSessions(); });
  ops["ArchiveSession"] = bindOperation<Text>("ArchiveSession", [&app](const Text& id) {
    return afterChecks({sessionID(id)}, [&] { return app.archive().ArchiveSession(id); });
  });
  ops["RestoreSession"] = bindOperation<Text>("RestoreSession", [&app](const Text& id) {
    return afterChecks({sessionID(id)}, [&] { return app.archive().RestoreSession(id); });
  });
  ops["DeleteArchivedSession"] =
      bindOperation<Text>("DeleteArchivedSession", [&app](const Text& id) {
        return afterChecks({sessionID(id)},
                           [&] { return app.archive().DeleteArchivedSession(id); });
      });
  // Software update. The page receives the error alone when a request fails; the status it
  // shows comes with the update event.
  auto updateAnswer = [](SoftwareUpdateAnswer a) -> base::Expected<SoftwareUpdateStatus> {
    // An error wins over the status that came with it, which is then dropped. Otherwise the status
    // is moved out of the by-value argument; the move is written out because returning a member of
    // a local object would copy it.
    if (a.error) return base::fail(*a.error);
    return std::move(a.status);
  };
  // Returned as it is, like InstallUpdate below: updateAnswer is for the three calls that answer
  // with a SoftwareUpdateAnswer.
  ops["GetUpdateStatus"] =
      bindOperation<>("GetUpdateStatus", [&app] { return app.softwareUpdate().GetUpdateStatus(); });
  // updateAnswer is captured by copy, unlike app: it is a local of this function, and the stored
  // operation is called after the function has returned, when a reference to it would dangle.
  ops["CheckForUpdates"] = bindOperation<>("CheckForUpdates", [&app, updateAnswer] {
    return updateAnswer(app.softwareUpdate().CheckForUpdates());
  });
  ops["SetUpdateChannel"] = bindOperation<std::string>(
      "SetUpdateChannel", [&app, updateAnswer](const std::string& channel) {
        return updateAnswer(app.softwareUpdate().SetUpdateChannel(channel));
      });
  ops["InstallUpdate"] =
      bindOperation<>("InstallUpdate", [&app] { return app.softwareUpdate().InstallUpdate(); });
  ops["DismissUpdate"] = bindOperation<>("DismissUpdate", [&app, updateAnswer] {
    return updateAnswer(app.softwareUpdate().DismissUpdate());
  });
  return ops;
}

}  // namespace tamberlow::app
