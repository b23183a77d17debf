// The one way views call the application: a table of named entries, each calling one bound
// operation with its arguments in order as JSON. The bound object and the function are looked
// up at each call; a missing one fails that call only.
import { doesNotExpose, shellGlobal } from '../shell/bridge';
import {
  integer,
  list,
  optional,
  readAccessibleRepositoryRefresh,
  readAccountState,
  readAnalysisConfiguration,
  readBootstrapState,
  readChangedFile,
  readDiffFile,
  readEnvironmentState,
  readFileContent,
  readInboxAnalysis,
  readInboxState,
  readOperation,
  readOperationSnapshot,
  readOrganization,
  readPublishPreview,
  readPullRequestReviewComment,
  readRepositoryPage,
  readReviewComment,
  readReviewNote,
  readReviewSession,
  readRevisionDelta,
  readSelectedRepositoryRefresh,
  readSoftwareUpdateStatus,
  readSourceState,
  readThreadReplyPreview,
  type Reader,
} from './records';
import type {
  AnalysisProfile,
  AnalysisRequest,
  ChapterStatus,
  DiffSide,
  DraftCommentInput,
  JudgmentDisposition,
  Organization,
  PullRequestRef,
  Revision,
  ReviewEvent,
  SourceSelection,
} from './types';

export function callBackend<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
  const fn = shellGlobal()?.App?.[name];
  if (typeof fn !== 'function') return Promise.reject(doesNotExpose(name));
  try {
    return Promise.resolve(fn(...args)) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

export type Retention = number | 'never';

// The arguments of SaveDraftComment: an inline draft when a path is given, else a general one.
export function draftCommentInput(
  sessionId: string,
  chapterId: string,
  body: string,
  path?: string,
  startLine?: number,
  startSide?: DiffSide,
  line?: number,
  side?: DiffSide,
  draftId?: string,
): DraftCommentInput {
  const base = {
    id: draftId ?? '',
    sessionId,
    chapterId,
    kind: path ? ('inline' as const) : ('general' as const),
    body,
    path: path ?? '',
  };
  const tail = { line: line ?? 0, side: side || ('RIGHT' as const) };
  // startLine is left out when there is none; startSide is then empty.
  if (startLine === undefined || startLine === null) return { ...base, startSide: '', ...tail };
  return { ...base, startLine, startSide: startSide || 'RIGHT', ...tail };
}

// A call whose answer is read into its record (see records.ts).
function read<T>(reader: Reader<T>, name: string, ...args: unknown[]): Promise<T> {
  return callBackend<unknown>(name, ...args).then(reader);
}

function readList<T>(reader: Reader<T>, name: string, ...args: unknown[]): Promise<T[]> {
  return callBackend<unknown>(name, ...args).then((v) => list(v, reader));
}

// An operation that answers nothing.
function call(name: string, ...args: unknown[]): Promise<null> {
  return callBackend<unknown>(name, ...args).then(() => null);
}

export const backend = {
  bootstrap: () => read(readBootstrapState, 'Bootstrap'),
  openThirdPartyNotices: () => call('OpenThirdPartyNotices'),
  refreshEnvironment: () => read(readEnvironmentState, 'RefreshEnvironment'),
  getUpdateStatus: () => read(readSoftwareUpdateStatus, 'GetUpdateStatus'),
  checkForUpdates: () => read(readSoftwareUpdateStatus, 'CheckForUpdates'),
  setUpdateChannel: (channel: string) => read(readSoftwareUpdateStatus, 'SetUpdateChannel', channel),
  installUpdate: () => call('InstallUpdate'),
  dismissUpdate: () => read(readSoftwareUpdateStatus, 'DismissUpdate'),
  refreshAccount: () => read(readAccountState, 'RefreshAccount'),

  listSources: () => read(readSourceState, 'ListSources'),
  refreshSourceAccess: (organizations: Organization[]) =>
    readList(readOrganization, 'RefreshSourceAccess', organizations),
  refreshSelectedRepositories: () => read(readSelectedRepositoryRefresh, 'RefreshSelectedRepositories'),
  listAccessibleRepositories: (account: string, query = '', offset = 0) =>
    read(readRepositoryPage, 'ListAccessibleRepositories', { account, query, offset }),
  refreshAccessibleRepositories: (account: string, syncId = '', cursor = '') =>
    read(readAccessibleRepositoryRefresh, 'RefreshAccessibleRepositories', { account, syncId, cursor }),
  listCachedOwnerRepositories: (owner: string) => read(readRepositoryPage, 'ListCachedOwnerRepositories', owner),
  refreshOwnerRepositories: (owner: string, cursor = '') =>
    read(readRepositoryPage, 'RefreshOwnerRepositories', { owner, cursor }),
  searchOwnerRepositories: (owner: string, query: string, cursor = '', organization = false) =>
    read(readRepositoryPage, 'SearchOwnerRepositories', { owner, query, cursor, organization }),
  saveSelections: (selections: SourceSelection[]) => call('SaveSelections', selections),

  refreshInbox: () => read(readInboxState, 'RefreshInbox'),
  archiveSession: (sessionId: string) => read(readReviewSession, 'ArchiveSession', sessionId),
  restoreSession: (sessionId: string) => read(readReviewSession, 'RestoreSession', sessionId),
  deleteArchivedSession: (sessionId: string) => call('DeleteArchivedSession', sessionId),
  listArchivedSessions: () => readList(readReviewSession, 'ListArchivedSessions'),
  getRetention: async (): Promise<Retention> => {
    const days = integer(await callBackend<unknown>('GetArchiveRetentionDays'));
    return days === 0 ? 'never' : days;
  },
  setRetention: (days: Retention) =>
    callBackend<unknown>('SetArchiveRetentionDays', days === 'never' ? 0 : days).then(integer),

  openPullRequest: (ref: PullRequestRef) => read(readReviewSession, 'OpenPullRequest', ref),
  queueInboxAnalysis: (ref: PullRequestRef) => read(readInboxAnalysis, 'QueueInboxAnalysis', ref),
  refreshPullRequestContext: (sessionId: string) => read(readReviewSession, 'RefreshPullRequestContext', sessionId),
  getRevisionDelta: (sessionId: string) => read(readRevisionDelta, 'GetRevisionDelta', sessionId),

  getAnalysisConfiguration: () => read(readAnalysisConfiguration, 'GetAnalysisConfiguration'),
  refreshAnalysisHarnesses: () => read(readAnalysisConfiguration, 'RefreshAnalysisHarnesses'),
  saveAnalysisDefaults: (profile: AnalysisProfile) => read(readAnalysisConfiguration, 'SaveAnalysisDefaults', profile),
  startAnalysis: (sessionId: string, request?: AnalysisRequest) =>
    request
      ? read(readOperation, 'StartAnalysisWithProfile', sessionId, {
          profile: request.profile,
          saveAsDefault: request.saveAsDefault,
        })
      : read(readOperation, 'StartAnalysis', sessionId),
  // None (null) when the session has no analysis in flight.
  getActiveAnalysisOperation: (sessionId: string) =>
    read(optional(readOperationSnapshot), 'GetActiveAnalysisOperation', sessionId).then((s) => s ?? null),
  cancelOperation: (operationId: string) => call('CancelOperation', operationId),

  getSession: (sessionId: string) => read(readReviewSession, 'GetSession', sessionId),
  getChangedFiles: (sessionId: string) => readList(readChangedFile, 'GetChangedFiles', sessionId),
  getDiff: (sessionId: string, path: string) => read(readDiffFile, 'GetDiff', sessionId, path),
  getFile: (sessionId: string, path: string, revision: Revision) =>
    read(readFileContent, 'GetFile', sessionId, path, revision),

  setChapterStatus: (sessionId: string, chapterId: string, status: ChapterStatus) =>
    read(readReviewSession, 'SetChapterStatus', sessionId, chapterId, status),
  saveJudgmentDecision: (
    sessionId: string,
    findingId: string,
    disposition: JudgmentDisposition,
    note?: string,
  ) => read(readReviewSession, 'SetJudgmentDecision', sessionId, findingId, disposition, note ?? ''),
  saveNote: (sessionId: string, chapterId: string, body: string, noteId?: string) =>
    read(readReviewNote, 'SaveNote', { id: noteId ?? '', sessionId, chapterId, body }),
  deleteNote: (noteId: string) => call('DeleteNote', noteId),
  saveDraft: (
    sessionId: string,
    chapterId: string,
    body: string,
    path?: string,
    startLine?: number,
    startSide?: DiffSide,
    line?: number,
    side?: DiffSide,
    draftId?: string,
  ) =>
    read(
      readReviewComment,
      'SaveDraftComment',
      draftCommentInput(sessionId, chapterId, body, path, startLine, startSide, line, side, draftId),
    ),
  deleteDraftComment: (commentId: string) => call('DeleteDraftComment', commentId),

  preparePublish: (sessionId: string, draftIds: string[]) =>
    read(readPublishPreview, 'PreparePublish', sessionId, draftIds),
  prepareReview: (sessionId: string, draftIds: string[], event: ReviewEvent) =>
    read(readPublishPreview, 'PrepareReview', sessionId, draftIds, event),
  confirmPublish: (token: string, digest: string) => readList(readReviewComment, 'ConfirmPublish', token, digest),
  discardPublishPreview: (token: string) => call('DiscardPublishPreview', token),
  prepareThreadReply: (sessionId: string, commentId: number, body: string) =>
    read(readThreadReplyPreview, 'PrepareThreadReply', sessionId, commentId, body),
  confirmThreadReply: (token: string, digest: string) =>
    read(readPullRequestReviewComment, 'ConfirmThreadReply', token, digest),
  discardThreadReplyPreview: (token: string) => call('DiscardThreadReplyPreview', token),
};

export type Backend = typeof backend;
