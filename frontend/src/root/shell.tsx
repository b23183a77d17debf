// What the page's root offers its views: the shared state (the bootstrap state with the inbox
// rows, the open session, the analysis configuration, the update status) and the shell's
// actions. Views read it with useShell(); they never hold a copy of the rows or of the open
// session.
import { createContext, useContext } from 'react';

import type {
  AnalysisConfiguration,
  AnalysisProfile,
  BootstrapState,
  InboxState,
  PullRequestSummary,
  ReviewSession,
  SoftwareUpdateStatus,
} from '../backend/records';
import type { Decision, DecisionMap } from './decisions';
import type { ViewId } from './screen';

export interface ShellState {
  bootstrap: BootstrapState;
  view: ViewId;
  // The pull request shown by the overview and the workspace, and the row being opened.
  openSession: ReviewSession | null;
  openingPullRequest: PullRequestSummary | null;
  // Where the review workspace starts; the finding "__summary__" opens it with its decision
  // dialog open.
  initialChapter: string;
  initialFinding: string;
  decisionMap: DecisionMap;
  configuration: AnalysisConfiguration | null;
  configurationBusy: boolean;
  configurationError: string;
  updateStatus: SoftwareUpdateStatus | null;
  updateBusy: boolean;
  // The last inbox refresh's errors by source key.
  inboxRefreshErrors: Record<string, string>;
  // Counts the replacements of the inbox list (boot and refreshes), not the edits of its rows.
  inboxVersion: number;
}

export interface ShellActions {
  // Going to the inbox or the archive forgets the open session and drops an open still in
  // flight; the sources and settings keep them.
  navigate: (view: ViewId) => void;
  // Opens the row's pull request in the overview (superseding an open in flight).
  openPullRequest: (row: PullRequestSummary) => Promise<void>;
  // Switches between the overview and the workspace of the open session.
  showOverview: () => void;
  openWorkspace: (start?: { chapter?: string; finding?: string }) => void;
  // Archives the row's review (opening the pull request first when the row has no session).
  // A failure is shown as the global error and also rejects, for the row to show it.
  archivePullRequest: (row: PullRequestSummary) => Promise<void>;
  // Every session a view receives goes through here: it becomes the open session and the
  // inbox rows of its pull request take its state.
  syncSession: (session: ReviewSession) => void;
  // After a confirmed approval: the pull request's rows leave the inbox, the open session is
  // forgotten and the inbox shows.
  approvedPullRequest: (session: ReviewSession) => void;
  // A refresh's answer: the rows and the per-source errors replace the shell's.
  replaceInbox: (result: InboxState) => void;
  updateInboxRows: (update: (rows: PullRequestSummary[]) => PullRequestSummary[]) => void;
  // After the sources were saved: refreshes the inbox, then takes a new bootstrap state (keeping
  // the current account, with the refreshed rows and errors) and shows the inbox. A failure
  // rejects, for the sources view to show it.
  finishSourcesSave: () => Promise<void>;
  // After a restore: the refreshed rows and errors replace the shell's; a failure is shown as
  // the global error.
  refreshInboxAfterRestore: () => Promise<void>;
  setGlobalError: (text: string) => void;
  setDecision: (findingId: string, decision: Decision | null) => void;
  // Analysis configuration: refresh and save keep the busy flag and the error; a failed save
  // also rejects. The overview may hand in a configuration it built.
  refreshConfiguration: () => Promise<void>;
  saveAnalysisDefaults: (profile: AnalysisProfile) => Promise<AnalysisConfiguration>;
  replaceConfiguration: (configuration: AnalysisConfiguration) => void;
  // Updates: a check now, a channel change (which shows a put-off release again) and the
  // install dialog (installing happens only from there).
  checkForUpdates: () => Promise<void>;
  setUpdateChannel: (channel: string) => Promise<void>;
  openInstallDialog: () => void;
}

export type Shell = ShellState & ShellActions;

export const ShellContext = createContext<Shell | null>(null);

export function useShell(): Shell {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error('useShell is used outside the application frame');
  return shell;
}
