// The shapes the facade sends. Results are the application's records as JSON; the views that
// read them give them their precise types.

export type Revision = 'base' | 'head';
export type DiffSide = 'LEFT' | 'RIGHT';
export type ReviewEvent = 'COMMENT' | 'APPROVE' | 'REQUEST_CHANGES';
export type ChapterStatus = 'notReviewed' | 'inProgress' | 'reviewed' | 'blocked' | 'needsClarification';
export type JudgmentDisposition = 'accepted' | 'concern' | 'needsEvidence' | 'unreviewed';

export interface RepositoryRef {
  host?: string;
  owner: string;
  name: string;
  [key: string]: unknown;
}

export interface PullRequestRef {
  repository: RepositoryRef;
  number: number;
}

export interface SourceSelection {
  kind: 'organization' | 'repository';
  key: string;
  enabled: boolean;
}

export interface AnalysisProfile {
  harness: string;
  model: string;
  reasoning: string;
}

export interface AnalysisRequest {
  profile?: AnalysisProfile;
  saveAsDefault: boolean;
}

export interface Organization {
  login: string;
  [key: string]: unknown;
}

// The application's records as the page receives them.
export type BackendRecord = Record<string, unknown>;

export interface DraftCommentInput {
  id: string;
  sessionId: string;
  chapterId: string;
  kind: 'inline' | 'general';
  body: string;
  path: string;
  startLine?: number;
  startSide: DiffSide | '';
  line: number;
  side: DiffSide;
}
