// The application's records as the page receives them, and one reader per record. A reader
// takes whatever JSON the backend answered and gives the record with every key present: text
// as "" and numbers as 0 when missing or of another type, flags false, lists as [] (through
// `list`: null or absent gives []), optional values and records undefined when absent. A
// reader never throws, so a record that lacks a member never stops a view.
//
// Each record's reader is one field table (key → reader), the same table the type follows.

export type Reader<T> = (value: unknown) => T;

export const text: Reader<string> = (v) => (typeof v === 'string' ? v : '');
export const integer: Reader<number> = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
export const flag: Reader<boolean> = (v) => v === true;

// A vocabulary value, carried as the text the backend wrote (only the places that decide on
// it check it).
export function vocabulary<T extends string>(): Reader<T> {
  return (v) => text(v) as T;
}

// The one list rule: a list read item by item; null, absent or anything but a list gives [].
export function list<T>(value: unknown, item: Reader<T>): T[] {
  return Array.isArray(value) ? value.map((v) => item(v)) : [];
}

export function listOf<T>(item: Reader<T>): Reader<T[]> {
  return (v) => list(v, item);
}

// An optional member: undefined when absent or null, else read.
export function optional<T>(item: Reader<T>): Reader<T | undefined> {
  return (v) => (v === undefined || v === null ? undefined : item(v));
}

// A map of text to text (a JSON object); anything else gives {}.
export const textMap: Reader<Record<string, string>> = (v) => {
  const out: Record<string, string> = {};
  if (isObject(v)) {
    for (const [k, value] of Object.entries(v)) if (typeof value === 'string') out[k] = value;
  }
  return out;
};

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

type Fields<T> = { [K in keyof T]-?: Reader<T[K]> };

// A record's reader from its field table. A member read as undefined is left out.
export function record<T>(fields: Fields<T>): Reader<T> {
  const entries = Object.entries(fields) as Array<[string, Reader<unknown>]>;
  return (v) => {
    const source = isObject(v) ? v : {};
    const out: Record<string, unknown> = {};
    for (const [key, read] of entries) {
      const value = read(source[key]);
      if (value !== undefined) out[key] = value;
    }
    return out as T;
  };
}

// ---- Vocabularies ------------------------------------------------------------------------

export type HarnessID = 'claude' | 'codex';
export type HarnessState = 'available' | 'missing' | 'broken' | 'unsupported';
export type ContextTransport = 'tamberlowTools' | 'artifactFiles';
export type AnalysisRunStatus = 'queued' | 'preparing' | 'running' | 'completed' | 'failed' | 'cancelled';
export type AnalysisRetryAction = 'retry' | 'replan' | 'changeProfile' | 'configure' | 'authenticate';
export type Revision = 'base' | 'head';
export type SelectionKind = 'organization' | 'repository';
export type Relationship = 'selectedRepo' | 'authored' | 'assigned' | 'reviewRequested';
export type AnalysisStatus = 'notStarted' | 'queued' | 'running' | 'ready' | 'failed' | 'stale';
export type RiskLevel = 'low' | 'medium' | 'high' | 'critical' | 'unknown';
export type FileStatus = 'added' | 'modified' | 'deleted' | 'renamed' | 'copied' | 'binary';
export type DiffLineKind = 'context' | 'add' | 'delete' | 'noNewline';
export type ValidationStatus = 'valid' | 'invalid' | 'unverified';
export type ClaimKind = 'fact' | 'inference' | 'unknown';
export type ChapterStatus = 'notReviewed' | 'inProgress' | 'reviewed' | 'blocked' | 'needsClarification';
export type SessionStatus = 'preparing' | 'ready';
export type ArchiveReason = 'manual' | 'approved';
export type CommentKind = 'general' | 'inline';
export type CommentStatus = 'draft' | 'published' | 'failed';
export type DiffSide = 'LEFT' | 'RIGHT';
export type DependencyName = 'git' | 'gh' | 'codex';
export type DependencyState = 'available' | 'missing' | 'broken';
export type AccessStatus = 'unknown' | 'available' | 'denied' | 'ssoRequired';
export type ReviewEvent = 'COMMENT' | 'APPROVE' | 'REQUEST_CHANGES';
export type OperationState = 'queued' | 'running' | 'completed' | 'failed' | 'cancelled';
export type UpdateState =
  | 'idle'
  | 'checking'
  | 'available'
  | 'downloading'
  | 'ready'
  | 'installing'
  | 'failed'
  | 'unsupported';
export type UpdateChannel = 'stable' | 'beta';

// ---- Identity and GitHub records --------------------------------------------------------

export interface RepositoryRef {
  host: string;
  owner: string;
  name: string;
  cloneUrl: string;
  databaseId: string;
}
export const readRepositoryRef = record<RepositoryRef>({
  host: text,
  owner: text,
  name: text,
  cloneUrl: text,
  databaseId: text,
});

export interface PullRequestRef {
  repository: RepositoryRef;
  number: number;
}
export const readPullRequestRef = record<PullRequestRef>({ repository: readRepositoryRef, number: integer });

export interface GitHubUser {
  login: string;
  name: string;
  avatarUrl: string;
}
export const readGitHubUser = record<GitHubUser>({ login: text, name: text, avatarUrl: text });

export interface Organization {
  login: string;
  name: string;
  avatarUrl: string;
  accessStatus: AccessStatus;
  ssoUrl: string;
}
export const readOrganization = record<Organization>({
  login: text,
  name: text,
  avatarUrl: text,
  accessStatus: vocabulary<AccessStatus>(),
  ssoUrl: text,
});

export interface Repository {
  ref: RepositoryRef;
  description: string;
  isPrivate: boolean;
  isArchived: boolean;
  updatedAt: string;
}
export const readRepository = record<Repository>({
  ref: readRepositoryRef,
  description: text,
  isPrivate: flag,
  isArchived: flag,
  updatedAt: text,
});

export interface SourceSelection {
  kind: SelectionKind;
  key: string;
  enabled: boolean;
}
export const readSourceSelection = record<SourceSelection>({
  kind: vocabulary<SelectionKind>(),
  key: text,
  enabled: flag,
});

export interface Commit {
  sha: string;
  message: string;
  author: GitHubUser;
  authoredAt: string;
}
export const readCommit = record<Commit>({ sha: text, message: text, author: readGitHubUser, authoredAt: text });

export interface ReviewProgress {
  total: number;
  reviewed: number;
  blocked: number;
  clarify: number;
  percent: number;
}
const readCounts = record<ReviewProgress>({
  total: integer,
  reviewed: integer,
  blocked: integer,
  clarify: integer,
  percent: integer,
});
// A progress without a percent takes the rounded share of reviewed chapters (0 without any).
export const readReviewProgress: Reader<ReviewProgress> = (v) => {
  const p = readCounts(v);
  if (isObject(v) && typeof v.percent !== 'number') {
    p.percent = p.total > 0 ? Math.round((p.reviewed * 100) / p.total) : 0;
  }
  return p;
};

export interface PullRequestSummary {
  ref: PullRequestRef;
  title: string;
  url: string;
  author: GitHubUser;
  updatedAt: string;
  isDraft: boolean;
  additions: number;
  deletions: number;
  changedFiles: number;
  relationships: Relationship[];
  labels: string[];
  analysisStatus: AnalysisStatus;
  progress: ReviewProgress;
  riskLevel: RiskLevel;
  reviewDecision: string;
  baseSha: string;
  headSha: string;
  sessionId: string;
}
const summaryFields: Fields<PullRequestSummary> = {
  ref: readPullRequestRef,
  title: text,
  url: text,
  author: readGitHubUser,
  updatedAt: text,
  isDraft: flag,
  additions: integer,
  deletions: integer,
  changedFiles: integer,
  relationships: listOf(vocabulary<Relationship>()),
  labels: listOf(text),
  analysisStatus: vocabulary<AnalysisStatus>(),
  progress: readReviewProgress,
  riskLevel: vocabulary<RiskLevel>(),
  reviewDecision: text,
  baseSha: text,
  headSha: text,
  sessionId: text,
};
export const readPullRequestSummary = record<PullRequestSummary>(summaryFields);

export interface PullRequestReview {
  id: number;
  author: GitHubUser;
  state: string;
  body: string;
  commitSha: string;
  submittedAt: string;
  url: string;
}
export const readPullRequestReview = record<PullRequestReview>({
  id: integer,
  author: readGitHubUser,
  state: text,
  body: text,
  commitSha: text,
  submittedAt: text,
  url: text,
});

export interface PullRequestReviewComment {
  id: number;
  reviewId: number;
  replyToId: number;
  author: GitHubUser;
  body: string;
  path: string;
  startLine?: number;
  line?: number;
  originalStartLine?: number;
  originalLine?: number;
  startSide: DiffSide | '';
  side: DiffSide | '';
  commitSha: string;
  createdAt: string;
  updatedAt: string;
  url: string;
}
export const readPullRequestReviewComment = record<PullRequestReviewComment>({
  id: integer,
  reviewId: integer,
  replyToId: integer,
  author: readGitHubUser,
  body: text,
  path: text,
  startLine: optional(integer),
  line: optional(integer),
  originalStartLine: optional(integer),
  originalLine: optional(integer),
  startSide: vocabulary<DiffSide | ''>(),
  side: vocabulary<DiffSide | ''>(),
  commitSha: text,
  createdAt: text,
  updatedAt: text,
  url: text,
});

export interface CheckRun {
  id: number;
  name: string;
  status: string;
  conclusion: string;
  appName: string;
  url: string;
  detailsUrl: string;
  startedAt: string;
  completedAt: string;
}
export const readCheckRun = record<CheckRun>({
  id: integer,
  name: text,
  status: text,
  conclusion: text,
  appName: text,
  url: text,
  detailsUrl: text,
  startedAt: text,
  completedAt: text,
});

// The full pull request: the summary's keys first, at the top level.
export interface PullRequest extends PullRequestSummary {
  body: string;
  baseRef: string;
  headRef: string;
  headRepository: RepositoryRef;
  commits: Commit[];
  requestedReviewers: GitHubUser[];
  assignees: GitHubUser[];
  reviews: PullRequestReview[];
  reviewComments: PullRequestReviewComment[];
  checkRuns: CheckRun[];
  reviewState: string;
}
export const readPullRequest = record<PullRequest>({
  ...summaryFields,
  body: text,
  baseRef: text,
  headRef: text,
  headRepository: readRepositoryRef,
  commits: listOf(readCommit),
  requestedReviewers: listOf(readGitHubUser),
  assignees: listOf(readGitHubUser),
  reviews: listOf(readPullRequestReview),
  reviewComments: listOf(readPullRequestReviewComment),
  checkRuns: listOf(readCheckRun),
  reviewState: text,
});

// ---- Diff and file records -----------------------------------------------------------------

export interface ChangedFile {
  path: string;
  previousPath: string;
  status: FileStatus;
  additions: number;
  deletions: number;
  isBinary: boolean;
}
export const readChangedFile = record<ChangedFile>({
  path: text,
  previousPath: text,
  status: vocabulary<FileStatus>(),
  additions: integer,
  deletions: integer,
  isBinary: flag,
});

export interface DiffLine {
  kind: DiffLineKind;
  content: string;
  oldLine?: number;
  newLine?: number;
}
export const readDiffLine = record<DiffLine>({
  kind: vocabulary<DiffLineKind>(),
  content: text,
  oldLine: optional(integer),
  newLine: optional(integer),
});

export interface DiffHunk {
  header: string;
  oldStart: number;
  oldLines: number;
  newStart: number;
  newLines: number;
  lines: DiffLine[];
}
export const readDiffHunk = record<DiffHunk>({
  header: text,
  oldStart: integer,
  oldLines: integer,
  newStart: integer,
  newLines: integer,
  lines: listOf(readDiffLine),
});

export interface DiffFile {
  file: ChangedFile;
  hunks: DiffHunk[];
  patch: string;
}
export const readDiffFile = record<DiffFile>({ file: readChangedFile, hunks: listOf(readDiffHunk), patch: text });

export interface FileContent {
  path: string;
  revision: Revision;
  sha: string;
  content: string;
  isBinary: boolean;
  lineCount: number;
}
export const readFileContent = record<FileContent>({
  path: text,
  revision: vocabulary<Revision>(),
  sha: text,
  content: text,
  isBinary: flag,
  lineCount: integer,
});

export interface RevisionDeltaFile {
  file: ChangedFile;
  citedByFindings: string[];
  hasDraftComment: boolean;
}
export const readRevisionDeltaFile = record<RevisionDeltaFile>({
  file: readChangedFile,
  citedByFindings: listOf(text),
  hasDraftComment: flag,
});

export interface RevisionDelta {
  available: boolean;
  reason: string;
  fromHeadSha: string;
  toHeadSha: string;
  baseChanged: boolean;
  commitCount: number;
  commits: Commit[];
  files: RevisionDeltaFile[];
}
export const readRevisionDelta = record<RevisionDelta>({
  available: flag,
  reason: text,
  fromHeadSha: text,
  toHeadSha: text,
  baseChanged: flag,
  commitCount: integer,
  commits: listOf(readCommit),
  files: listOf(readRevisionDeltaFile),
});

// ---- Environment and start-up records ----------------------------------------------------

export interface AppPaths {
  root: string;
  repositories: string;
  worktrees: string;
  database: string;
  logs: string;
  cache: string;
}
export const readAppPaths = record<AppPaths>({
  root: text,
  repositories: text,
  worktrees: text,
  database: text,
  logs: text,
  cache: text,
});

export interface DependencyStatus {
  name: DependencyName;
  state: DependencyState;
  path: string;
  version: string;
  message: string;
}
export const readDependencyStatus = record<DependencyStatus>({
  name: vocabulary<DependencyName>(),
  state: vocabulary<DependencyState>(),
  path: text,
  version: text,
  message: text,
});

export interface EnvironmentState {
  dependencies: DependencyStatus[];
  account?: GitHubUser;
  gitProtocol: string;
  refreshedAt: string;
}
export const readEnvironmentState = record<EnvironmentState>({
  dependencies: listOf(readDependencyStatus),
  account: optional(readGitHubUser),
  gitProtocol: text,
  refreshedAt: text,
});

export interface BootstrapState {
  dependencies: DependencyStatus[];
  paths: AppPaths;
  account?: GitHubUser;
  gitProtocol: string;
  selections: SourceSelection[];
  inbox: PullRequestSummary[];
  environmentCached: boolean;
}
export const readBootstrapState = record<BootstrapState>({
  dependencies: listOf(readDependencyStatus),
  paths: readAppPaths,
  account: optional(readGitHubUser),
  gitProtocol: text,
  selections: listOf(readSourceSelection),
  inbox: listOf(readPullRequestSummary),
  environmentCached: flag,
});

export interface AccountState {
  status: string;
  user?: GitHubUser;
  message: string;
}
export const readAccountState = record<AccountState>({
  status: text,
  user: optional(readGitHubUser),
  message: text,
});

// ---- Sources and catalogues --------------------------------------------------------------

export interface SourceState {
  organizations: Organization[];
  repositories: Repository[];
  selections: SourceSelection[];
  organizationError: string;
}
export const readSourceState = record<SourceState>({
  organizations: listOf(readOrganization),
  repositories: listOf(readRepository),
  selections: listOf(readSourceSelection),
  organizationError: text,
});

export interface SelectedRepositoryRefresh {
  repositories: Repository[];
  archivedKeys: string[];
  errors: Record<string, string>;
}
export const readSelectedRepositoryRefresh = record<SelectedRepositoryRefresh>({
  repositories: listOf(readRepository),
  archivedKeys: listOf(text),
  errors: textMap,
});

export interface RepositoryPage {
  items: Repository[];
  totalCount: number;
  endCursor: string;
  hasNextPage: boolean;
  cached: boolean;
  refreshRequired: boolean;
  lastSyncedAt: string;
}
export const readRepositoryPage = record<RepositoryPage>({
  items: listOf(readRepository),
  totalCount: integer,
  endCursor: text,
  hasNextPage: flag,
  cached: flag,
  refreshRequired: flag,
  lastSyncedAt: text,
});

export interface AccessibleRepositoryRefresh {
  syncId: string;
  processed: number;
  totalCount: number;
  endCursor: string;
  hasNextPage: boolean;
  completedAt: string;
}
export const readAccessibleRepositoryRefresh = record<AccessibleRepositoryRefresh>({
  syncId: text,
  processed: integer,
  totalCount: integer,
  endCursor: text,
  hasNextPage: flag,
  completedAt: text,
});

// ---- The inbox ---------------------------------------------------------------------------

export interface InboxState {
  items: PullRequestSummary[];
  errors: Record<string, string>;
  partial: boolean;
}
export const readInboxState = record<InboxState>({
  items: listOf(readPullRequestSummary),
  errors: textMap,
  partial: flag,
});

// ---- Review sessions and reviewer work ---------------------------------------------------

export interface ChapterProgress {
  chapterId: string;
  status: ChapterStatus;
  updatedAt: string;
}
export const readChapterProgress = record<ChapterProgress>({
  chapterId: text,
  status: vocabulary<ChapterStatus>(),
  updatedAt: text,
});

export interface ReviewNote {
  id: string;
  sessionId: string;
  chapterId: string;
  body: string;
  createdAt: string;
  updatedAt: string;
}
export const readReviewNote = record<ReviewNote>({
  id: text,
  sessionId: text,
  chapterId: text,
  body: text,
  createdAt: text,
  updatedAt: text,
});

export interface ReviewComment {
  id: string;
  sessionId: string;
  chapterId: string;
  kind: CommentKind;
  body: string;
  path: string;
  startLine?: number;
  startSide: DiffSide | '';
  line?: number;
  side: DiffSide | '';
  status: CommentStatus;
  githubId: string;
  githubUrl: string;
  createdAt: string;
  updatedAt: string;
}
export const readReviewComment = record<ReviewComment>({
  id: text,
  sessionId: text,
  chapterId: text,
  kind: vocabulary<CommentKind>(),
  body: text,
  path: text,
  startLine: optional(integer),
  startSide: vocabulary<DiffSide | ''>(),
  line: optional(integer),
  side: vocabulary<DiffSide | ''>(),
  status: vocabulary<CommentStatus>(),
  githubId: text,
  githubUrl: text,
  createdAt: text,
  updatedAt: text,
});

export interface JudgmentDecision {
  sessionId: string;
  findingId: string;
  disposition: string;
  note: string;
  updatedAt: string;
}
export const readJudgmentDecision = record<JudgmentDecision>({
  sessionId: text,
  findingId: text,
  disposition: text,
  note: text,
  updatedAt: text,
});

// ---- The analysis document ---------------------------------------------------------------

export interface EvidenceReference {
  id: string;
  path: string;
  revision: Revision;
  startLine: number;
  endLine: number;
  symbol: string;
  validationStatus: ValidationStatus;
  validationMessage: string;
}
export const readEvidenceReference = record<EvidenceReference>({
  id: text,
  path: text,
  revision: vocabulary<Revision>(),
  startLine: integer,
  endLine: integer,
  symbol: text,
  validationStatus: vocabulary<ValidationStatus>(),
  validationMessage: text,
});
const evidence = listOf(readEvidenceReference);

export interface AffectedArea {
  name: string;
  description: string;
  evidence: EvidenceReference[];
  validationStatus: ValidationStatus;
  validationMessage: string;
}
export const readAffectedArea = record<AffectedArea>({
  name: text,
  description: text,
  evidence,
  validationStatus: vocabulary<ValidationStatus>(),
  validationMessage: text,
});

export interface BehavioralChange {
  id: string;
  summary: string;
  before: string;
  after: string;
  evidence: EvidenceReference[];
  validationStatus: ValidationStatus;
  validationMessage: string;
}
export const readBehavioralChange = record<BehavioralChange>({
  id: text,
  summary: text,
  before: text,
  after: text,
  evidence,
  validationStatus: vocabulary<ValidationStatus>(),
  validationMessage: text,
});

export interface ReviewRisk {
  id: string;
  title: string;
  description: string;
  level: RiskLevel;
  evidence: EvidenceReference[];
  validationStatus: ValidationStatus;
  validationMessage: string;
}
export const readReviewRisk = record<ReviewRisk>({
  id: text,
  title: text,
  description: text,
  level: vocabulary<RiskLevel>(),
  evidence,
  validationStatus: vocabulary<ValidationStatus>(),
  validationMessage: text,
});

export interface Claim {
  id: string;
  kind: ClaimKind;
  text: string;
  evidence: EvidenceReference[];
  validationStatus: ValidationStatus;
  validationMessage: string;
}
export const readClaim = record<Claim>({
  id: text,
  kind: vocabulary<ClaimKind>(),
  text,
  evidence,
  validationStatus: vocabulary<ValidationStatus>(),
  validationMessage: text,
});

export interface FileReference {
  path: string;
  description: string;
  validationStatus: ValidationStatus;
  validationMessage: string;
}
export const readFileReference = record<FileReference>({
  path: text,
  description: text,
  validationStatus: vocabulary<ValidationStatus>(),
  validationMessage: text,
});

export interface SymbolReference {
  path: string;
  name: string;
  evidence: EvidenceReference[];
}
export const readSymbolReference = record<SymbolReference>({ path: text, name: text, evidence });

export interface TestReference {
  id: string;
  path: string;
  description: string;
  evidence: EvidenceReference[];
  relationship: ValidationStatus;
}
export const readTestReference = record<TestReference>({
  id: text,
  path: text,
  description: text,
  evidence,
  relationship: vocabulary<ValidationStatus>(),
});

export interface SuggestedQuestion {
  id: string;
  text: string;
  rationale: string;
  evidence: EvidenceReference[];
}
export const readSuggestedQuestion = record<SuggestedQuestion>({ id: text, text, rationale: text, evidence });

export interface ReviewChapter {
  id: string;
  order: number;
  title: string;
  description: string;
  purpose: string;
  status: ChapterStatus;
  evidence: EvidenceReference[];
  files: FileReference[];
  symbols: SymbolReference[];
  behavioralChanges: BehavioralChange[];
  risks: ReviewRisk[];
  facts: Claim[];
  inferences: Claim[];
  unknowns: Claim[];
  relatedTests: TestReference[];
  suggestedQuestions: SuggestedQuestion[];
}
export const readReviewChapter = record<ReviewChapter>({
  id: text,
  order: integer,
  title: text,
  description: text,
  purpose: text,
  status: vocabulary<ChapterStatus>(),
  evidence,
  files: listOf(readFileReference),
  symbols: listOf(readSymbolReference),
  behavioralChanges: listOf(readBehavioralChange),
  risks: listOf(readReviewRisk),
  facts: listOf(readClaim),
  inferences: listOf(readClaim),
  unknowns: listOf(readClaim),
  relatedTests: listOf(readTestReference),
  suggestedQuestions: listOf(readSuggestedQuestion),
});

export interface ReviewObservation {
  id: string;
  title: string;
  description: string;
  evidence: EvidenceReference[];
}
export const readReviewObservation = record<ReviewObservation>({
  id: text,
  title: text,
  description: text,
  evidence,
});

export interface ReviewJudgment {
  id: string;
  title: string;
  description: string;
  kind: string;
  level: RiskLevel;
  groupingRationale: string;
  observations: ReviewObservation[];
}
export const readReviewJudgment = record<ReviewJudgment>({
  id: text,
  title: text,
  description: text,
  kind: text,
  level: vocabulary<RiskLevel>(),
  groupingRationale: text,
  observations: listOf(readReviewObservation),
});

export interface ValidationIssue {
  code: string;
  message: string;
  evidenceId: string;
}
export const readValidationIssue = record<ValidationIssue>({ code: text, message: text, evidenceId: text });

export interface ReviewAnalysis {
  schemaVersion: number;
  baseSha: string;
  headSha: string;
  summary: string;
  summaryEvidence: EvidenceReference[];
  summaryValidation: ValidationStatus;
  summaryMessage: string;
  affectedAreas: AffectedArea[];
  chapters: ReviewChapter[];
  behavioralChanges: BehavioralChange[];
  risks: ReviewRisk[];
  facts: Claim[];
  inferences: Claim[];
  unknowns: Claim[];
  judgments: ReviewJudgment[];
  createdAt: string;
  validationIssues: ValidationIssue[];
}
export const readReviewAnalysis = record<ReviewAnalysis>({
  schemaVersion: integer,
  baseSha: text,
  headSha: text,
  summary: text,
  summaryEvidence: evidence,
  summaryValidation: vocabulary<ValidationStatus>(),
  summaryMessage: text,
  affectedAreas: listOf(readAffectedArea),
  chapters: listOf(readReviewChapter),
  behavioralChanges: listOf(readBehavioralChange),
  risks: listOf(readReviewRisk),
  facts: listOf(readClaim),
  inferences: listOf(readClaim),
  unknowns: listOf(readClaim),
  judgments: listOf(readReviewJudgment),
  createdAt: text,
  validationIssues: listOf(readValidationIssue),
});

// ---- Analysis runs -----------------------------------------------------------------------

export interface AnalysisProfile {
  harness: string;
  model: string;
  reasoning: string;
}
export const readAnalysisProfile = record<AnalysisProfile>({ harness: text, model: text, reasoning: text });

export interface AnalysisFailure {
  code: string;
  title: string;
  message: string;
  action: AnalysisRetryAction;
  retryable: boolean;
  technicalDetails: string;
}
export const readAnalysisFailure = record<AnalysisFailure>({
  code: text,
  title: text,
  message: text,
  action: vocabulary<AnalysisRetryAction>(),
  retryable: flag,
  technicalDetails: text,
});

export interface DiffOmissionDecision {
  path: string;
  category: string;
  reason: string;
}
export const readDiffOmissionDecision = record<DiffOmissionDecision>({ path: text, category: text, reason: text });

export interface ContextAccess {
  kind: string;
  path: string;
  revision: Revision | '';
  startLine: number;
  endLine: number;
  bytes: number;
  at: string;
}
export const readContextAccess = record<ContextAccess>({
  kind: text,
  path: text,
  revision: vocabulary<Revision | ''>(),
  startLine: integer,
  endLine: integer,
  bytes: integer,
  at: text,
});

export interface AnalysisCoverage {
  changedFilesTotal: number;
  diffFilesFullyRead: number;
  diffFilesPartiallyRead: number;
  diffFilesPreviewed: number;
  diffFilesUnseen: number;
  diffFilesUnread: number;
  diffBytesTotal: number;
  diffBytesRead: number;
  segments: number;
  omittedPaths: string[];
  previewedPaths: string[];
  unseenPaths: string[];
  previewDecisions: DiffOmissionDecision[];
  accesses: ContextAccess[];
}
export const readAnalysisCoverage = record<AnalysisCoverage>({
  changedFilesTotal: integer,
  diffFilesFullyRead: integer,
  diffFilesPartiallyRead: integer,
  diffFilesPreviewed: integer,
  diffFilesUnseen: integer,
  diffFilesUnread: integer,
  diffBytesTotal: integer,
  diffBytesRead: integer,
  segments: integer,
  omittedPaths: listOf(text),
  previewedPaths: listOf(text),
  unseenPaths: listOf(text),
  previewDecisions: listOf(readDiffOmissionDecision),
  accesses: listOf(readContextAccess),
});

export interface AnalysisRun {
  id: string;
  sessionId: string;
  profile: AnalysisProfile;
  harnessVersion: string;
  contextTransport: ContextTransport | '';
  schemaVersion: number;
  inputFingerprint: string;
  coverage: AnalysisCoverage;
  status: AnalysisRunStatus;
  failure?: AnalysisFailure;
  startedAt: string;
  completedAt?: string;
  updatedAt: string;
}
export const readAnalysisRun = record<AnalysisRun>({
  id: text,
  sessionId: text,
  profile: readAnalysisProfile,
  harnessVersion: text,
  contextTransport: vocabulary<ContextTransport | ''>(),
  schemaVersion: integer,
  inputFingerprint: text,
  coverage: readAnalysisCoverage,
  status: vocabulary<AnalysisRunStatus>(),
  failure: optional(readAnalysisFailure),
  startedAt: text,
  completedAt: optional(text),
  updatedAt: text,
});

export interface ReviewSession {
  id: string;
  pullRequest: PullRequest;
  baseSha: string;
  headSha: string;
  status: SessionStatus;
  analysisStatus: AnalysisStatus;
  analysis?: ReviewAnalysis;
  latestAnalysisRun?: AnalysisRun;
  // The run that produced the analysis: its coverage is the analysis's.
  analysisRun?: AnalysisRun;
  chapters: ChapterProgress[];
  notes: ReviewNote[];
  comments: ReviewComment[];
  decisions: JudgmentDecision[];
  progress: ReviewProgress;
  isStale: boolean;
  staleReason: string;
  archivedAt?: string;
  archiveReason: ArchiveReason | '';
  createdAt: string;
  updatedAt: string;
}
export const readReviewSession = record<ReviewSession>({
  id: text,
  pullRequest: readPullRequest,
  baseSha: text,
  headSha: text,
  status: vocabulary<SessionStatus>(),
  analysisStatus: vocabulary<AnalysisStatus>(),
  analysis: optional(readReviewAnalysis),
  latestAnalysisRun: optional(readAnalysisRun),
  analysisRun: optional(readAnalysisRun),
  chapters: listOf(readChapterProgress),
  notes: listOf(readReviewNote),
  comments: listOf(readReviewComment),
  decisions: listOf(readJudgmentDecision),
  progress: readReviewProgress,
  isStale: flag,
  staleReason: text,
  archivedAt: optional(text),
  archiveReason: vocabulary<ArchiveReason | ''>(),
  createdAt: text,
  updatedAt: text,
});

// ---- Live operations ---------------------------------------------------------------------

export interface Operation {
  id: string;
  sessionId: string;
  kind: string;
  stage: string;
  state: OperationState;
  message: string;
  progress?: number;
  runId: string;
  failure?: AnalysisFailure;
  updatedAt: string;
}
export const readOperation = record<Operation>({
  id: text,
  sessionId: text,
  kind: text,
  stage: text,
  state: vocabulary<OperationState>(),
  message: text,
  progress: optional(integer),
  runId: text,
  failure: optional(readAnalysisFailure),
  updatedAt: text,
});

export interface OperationSnapshot {
  operation: Operation;
  events: Operation[];
}
export const readOperationSnapshot = record<OperationSnapshot>({
  operation: readOperation,
  events: listOf(readOperation),
});

export interface InboxAnalysis {
  session: ReviewSession;
  operation: Operation;
}
export const readInboxAnalysis = record<InboxAnalysis>({ session: readReviewSession, operation: readOperation });

// ---- Analysis configuration --------------------------------------------------------------

export interface ReasoningLevelDescriptor {
  id: string;
  label: string;
  recommended: boolean;
}
export const readReasoningLevelDescriptor = record<ReasoningLevelDescriptor>({
  id: text,
  label: text,
  recommended: flag,
});

export interface HarnessModelDescriptor {
  id: string;
  label: string;
  reasoningLevels: ReasoningLevelDescriptor[];
  recommended: boolean;
}
export const readHarnessModelDescriptor = record<HarnessModelDescriptor>({
  id: text,
  label: text,
  reasoningLevels: listOf(readReasoningLevelDescriptor),
  recommended: flag,
});

export interface HarnessCapabilitySummary {
  jsonSchema: boolean;
  readOnly: boolean;
  progress: boolean;
  contextTransport: ContextTransport[];
}
export const readHarnessCapabilitySummary = record<HarnessCapabilitySummary>({
  jsonSchema: flag,
  readOnly: flag,
  progress: flag,
  contextTransport: listOf(vocabulary<ContextTransport>()),
});

export interface HarnessDescriptor {
  id: string;
  label: string;
  availability: HarnessState;
  path: string;
  version: string;
  message: string;
  eligible: boolean;
  capabilities: HarnessCapabilitySummary;
  models: HarnessModelDescriptor[];
  customModel?: HarnessModelDescriptor;
}
export const readHarnessDescriptor = record<HarnessDescriptor>({
  id: text,
  label: text,
  availability: vocabulary<HarnessState>(),
  path: text,
  version: text,
  message: text,
  eligible: flag,
  capabilities: readHarnessCapabilitySummary,
  models: listOf(readHarnessModelDescriptor),
  customModel: optional(readHarnessModelDescriptor),
});

export interface AnalysisConfiguration {
  defaultProfile?: AnalysisProfile;
  harnesses: HarnessDescriptor[];
  refreshedAt: string;
}
export const readAnalysisConfiguration = record<AnalysisConfiguration>({
  defaultProfile: optional(readAnalysisProfile),
  harnesses: listOf(readHarnessDescriptor),
  refreshedAt: text,
});

// ---- Publishing and thread replies -------------------------------------------------------

export interface PublishItem {
  draftId: string;
  kind: CommentKind;
  body: string;
  path: string;
  startLine?: number;
  startSide: DiffSide | '';
  line?: number;
  side: DiffSide | '';
}
export const readPublishItem = record<PublishItem>({
  draftId: text,
  kind: vocabulary<CommentKind>(),
  body: text,
  path: text,
  startLine: optional(integer),
  startSide: vocabulary<DiffSide | ''>(),
  line: optional(integer),
  side: vocabulary<DiffSide | ''>(),
});

export interface PublishPreview {
  token: string;
  digest: string;
  repository: string;
  number: number;
  headSha: string;
  items: PublishItem[];
  event: ReviewEvent;
  expiresAt: string;
}
export const readPublishPreview = record<PublishPreview>({
  token: text,
  digest: text,
  repository: text,
  number: integer,
  headSha: text,
  items: listOf(readPublishItem),
  event: vocabulary<ReviewEvent>(),
  expiresAt: text,
});

export interface ThreadReplyPreview {
  token: string;
  digest: string;
  repository: string;
  number: number;
  headSha: string;
  rootCommentId: number;
  rootAuthor: string;
  path: string;
  body: string;
  expiresAt: string;
}
export const readThreadReplyPreview = record<ThreadReplyPreview>({
  token: text,
  digest: text,
  repository: text,
  number: integer,
  headSha: text,
  rootCommentId: integer,
  rootAuthor: text,
  path: text,
  body: text,
  expiresAt: text,
});

// ---- Software update ---------------------------------------------------------------------

export interface Release {
  version: string;
  build: string;
  releaseNotesUrl: string;
}
export const readRelease = record<Release>({ version: text, build: text, releaseNotesUrl: text });

export interface SoftwareUpdateStatus {
  state: UpdateState;
  channel: UpdateChannel | string;
  release?: Release;
  downloadedBytes: number;
  totalBytes: number;
  lastCheckedAt?: string;
  checkMode: string;
  error: string;
  errorVisible: boolean;
  currentVersion: string;
  currentBuild: string;
}
export const readSoftwareUpdateStatus = record<SoftwareUpdateStatus>({
  state: vocabulary<UpdateState>(),
  channel: text,
  release: optional(readRelease),
  downloadedBytes: integer,
  totalBytes: integer,
  lastCheckedAt: optional(text),
  checkMode: text,
  error: text,
  errorVisible: flag,
  currentVersion: text,
  currentBuild: text,
});

// ---- Pull-request identity -----------------------------------------------------------------

// Whether two references name the same pull request: the same owner and name (GitHub compares
// them without regard to case) and number.
export function samePullRequest(a: PullRequestRef, b: PullRequestRef): boolean {
  return (
    a.number === b.number &&
    a.repository.owner.toLowerCase() === b.repository.owner.toLowerCase() &&
    a.repository.name.toLowerCase() === b.repository.name.toLowerCase()
  );
}

// "owner/name" of a reference.
export function repositoryName(ref: PullRequestRef): string {
  return `${ref.repository.owner}/${ref.repository.name}`;
}
