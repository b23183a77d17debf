// The one way views call the application: a table of named entries, each calling one bound
// operation with its arguments in order as JSON. The bound object and the function are looked
// up at each call; a missing one fails that call only.
import { doesNotExpose, shellGlobal } from '../shell/bridge';
import type {
  AnalysisProfile,
  AnalysisRequest,
  BackendRecord,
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

export const backend = {
  bootstrap: () => callBackend<BackendRecord>('Bootstrap'),
  openThirdPartyNotices: () => callBackend<null>('OpenThirdPartyNotices'),
  refreshEnvironment: () => callBackend<BackendRecord>('RefreshEnvironment'),
  getUpdateStatus: () => callBackend<BackendRecord>('GetUpdateStatus'),
  checkForUpdates: () => callBackend<BackendRecord>('CheckForUpdates'),
  setUpdateChannel: (channel: string) => callBackend<BackendRecord>('SetUpdateChannel', channel),
  installUpdate: () => callBackend<null>('InstallUpdate'),
  refreshAccount: () => callBackend<BackendRecord>('RefreshAccount'),

  listSources: () => callBackend<BackendRecord>('ListSources'),
  refreshSourceAccess: (organizations: Organization[]) =>
    callBackend<Organization[]>('RefreshSourceAccess', organizations),
  refreshSelectedRepositories: () => callBackend<BackendRecord>('RefreshSelectedRepositories'),
  listAccessibleRepositories: (account: string, query = '', offset = 0) =>
    callBackend<BackendRecord>('ListAccessibleRepositories', { account, query, offset }),
  refreshAccessibleRepositories: (account: string, syncId = '', cursor = '') =>
    callBackend<BackendRecord>('RefreshAccessibleRepositories', { account, syncId, cursor }),
  listCachedOwnerRepositories: (owner: string) =>
    callBackend<BackendRecord>('ListCachedOwnerRepositories', owner),
  refreshOwnerRepositories: (owner: string, cursor = '') =>
    callBackend<BackendRecord>('RefreshOwnerRepositories', { owner, cursor }),
  searchOwnerRepositories: (owner: string, query: string, cursor = '', organization = false) =>
    callBackend<BackendRecord>('SearchOwnerRepositories', { owner, query, cursor, organization }),
  saveSelections: (selections: SourceSelection[]) => callBackend<null>('SaveSelections', selections),

  refreshInbox: () => callBackend<BackendRecord>('RefreshInbox'),
  archiveSession: (sessionId: string) => callBackend<BackendRecord>('ArchiveSession', sessionId),
  restoreSession: (sessionId: string) => callBackend<BackendRecord>('RestoreSession', sessionId),
  deleteArchivedSession: (sessionId: string) => callBackend<null>('DeleteArchivedSession', sessionId),
  listArchivedSessions: () => callBackend<BackendRecord[]>('ListArchivedSessions'),
  getRetention: async (): Promise<Retention> => {
    const days = await callBackend<number>('GetArchiveRetentionDays');
    return days === 0 ? 'never' : days;
  },
  setRetention: (days: Retention) =>
    callBackend<number>('SetArchiveRetentionDays', days === 'never' ? 0 : days),

  openPullRequest: (ref: PullRequestRef) => callBackend<BackendRecord>('OpenPullRequest', ref),
  queueInboxAnalysis: (ref: PullRequestRef) => callBackend<BackendRecord>('QueueInboxAnalysis', ref),
  refreshPullRequestContext: (sessionId: string) =>
    callBackend<BackendRecord>('RefreshPullRequestContext', sessionId),
  getRevisionDelta: (sessionId: string) => callBackend<BackendRecord>('GetRevisionDelta', sessionId),

  getAnalysisConfiguration: () => callBackend<BackendRecord>('GetAnalysisConfiguration'),
  refreshAnalysisHarnesses: () => callBackend<BackendRecord>('RefreshAnalysisHarnesses'),
  saveAnalysisDefaults: (profile: AnalysisProfile) =>
    callBackend<BackendRecord>('SaveAnalysisDefaults', profile),
  startAnalysis: (sessionId: string, request?: AnalysisRequest) =>
    request
      ? callBackend<BackendRecord>('StartAnalysisWithProfile', sessionId, {
          profile: request.profile,
          saveAsDefault: request.saveAsDefault,
        })
      : callBackend<BackendRecord>('StartAnalysis', sessionId),
  getActiveAnalysisOperation: (sessionId: string) =>
    callBackend<BackendRecord | null>('GetActiveAnalysisOperation', sessionId),
  cancelOperation: (operationId: string) => callBackend<null>('CancelOperation', operationId),

  getSession: (sessionId: string) => callBackend<BackendRecord>('GetSession', sessionId),
  getChangedFiles: (sessionId: string) => callBackend<BackendRecord[]>('GetChangedFiles', sessionId),
  getDiff: (sessionId: string, path: string) => callBackend<BackendRecord>('GetDiff', sessionId, path),
  getFile: (sessionId: string, path: string, revision: Revision) =>
    callBackend<BackendRecord>('GetFile', sessionId, path, revision),

  setChapterStatus: (sessionId: string, chapterId: string, status: ChapterStatus) =>
    callBackend<BackendRecord>('SetChapterStatus', sessionId, chapterId, status),
  saveJudgmentDecision: (
    sessionId: string,
    findingId: string,
    disposition: JudgmentDisposition,
    note?: string,
  ) => callBackend<BackendRecord>('SetJudgmentDecision', sessionId, findingId, disposition, note ?? ''),
  saveNote: (sessionId: string, chapterId: string, body: string, noteId?: string) =>
    callBackend<BackendRecord>('SaveNote', { id: noteId ?? '', sessionId, chapterId, body }),
  deleteNote: (noteId: string) => callBackend<null>('DeleteNote', noteId),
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
    callBackend<BackendRecord>(
      'SaveDraftComment',
      draftCommentInput(sessionId, chapterId, body, path, startLine, startSide, line, side, draftId),
    ),
  deleteDraftComment: (commentId: string) => callBackend<null>('DeleteDraftComment', commentId),

  preparePublish: (sessionId: string, draftIds: string[]) =>
    callBackend<BackendRecord>('PreparePublish', sessionId, draftIds),
  prepareReview: (sessionId: string, draftIds: string[], event: ReviewEvent) =>
    callBackend<BackendRecord>('PrepareReview', sessionId, draftIds, event),
  confirmPublish: (token: string, digest: string) =>
    callBackend<BackendRecord[]>('ConfirmPublish', token, digest),
  discardPublishPreview: (token: string) => callBackend<null>('DiscardPublishPreview', token),
  prepareThreadReply: (sessionId: string, commentId: number, body: string) =>
    callBackend<BackendRecord>('PrepareThreadReply', sessionId, commentId, body),
  confirmThreadReply: (token: string, digest: string) =>
    callBackend<BackendRecord>('ConfirmThreadReply', token, digest),
  discardThreadReplyPreview: (token: string) => callBackend<null>('DiscardThreadReplyPreview', token),
};

export type Backend = typeof backend;
