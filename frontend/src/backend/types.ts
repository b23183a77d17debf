// The shapes the facade sends. The records it sends back, and those it sends that are
// records too, are in records.ts.
import type { AnalysisProfile, DiffSide } from './records';

export type {
  AnalysisProfile,
  ChapterStatus,
  DiffSide,
  Organization,
  PullRequestRef,
  RepositoryRef,
  ReviewEvent,
  Revision,
  SourceSelection,
} from './records';

export type JudgmentDisposition = 'accepted' | 'concern' | 'needsEvidence' | 'unreviewed';

export interface AnalysisRequest {
  profile?: AnalysisProfile;
  saveAsDefault: boolean;
}

// Any record as JSON, for code that reads one member before a record type exists for it.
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
