import { useMemo } from 'react';

import { backend } from '../../backend/facade';
import { listOf, readChangedFile, readDiffFile, readFileContent, readReviewSession } from '../../backend/records';
import { buildBrief } from '../../brief/brief';
import { writingBackend } from '../../review/writing/backend';
import { useShell } from '../../root/shell';
import { useTheme } from '../../ui/theme';
import { WritingWorkspace } from './WritingWorkspace';
import type { WorkspaceBackend } from './Workspace';

// The application's operations for the workspace: the reading side's and the writing side's.
const readingBackend: WorkspaceBackend = {
  getChangedFiles: async (id) => listOf(readChangedFile)(await backend.getChangedFiles(id)),
  getDiff: async (id, path) => readDiffFile(await backend.getDiff(id, path)),
  getFile: async (id, path, revision) => readFileContent(await backend.getFile(id, path, revision)),
  setChapterStatus: async (id, chapter, status) => readReviewSession(await backend.setChapterStatus(id, chapter, status)),
};
const workspaceBackend = { ...readingBackend, ...writingBackend(backend) };

// The frame's review workspace over the open session, with the shell's decision map.
export function ReviewWorkspace() {
  const shell = useShell();
  const { theme } = useTheme();
  const session = shell.openSession;
  const analysis = session?.analysis;
  const coverage = session?.latestAnalysisRun?.coverage;
  const findings = useMemo(() => (analysis ? buildBrief(analysis, coverage).findings : []), [analysis, coverage]);
  if (!session) return null;
  return (
    <WritingWorkspace
      key={session.id}
      session={session}
      findings={findings}
      initialChapter={shell.initialChapter}
      initialFinding={shell.initialFinding}
      theme={theme}
      backend={workspaceBackend}
      decisions={shell.decisionMap}
      setDecision={shell.setDecision}
      onSync={shell.syncSession}
      onBack={shell.showOverview}
      onArchive={() => void shell.archivePullRequest({ ...session.pullRequest, sessionId: session.id }).catch(() => {})}
      onApproved={() => shell.approvedPullRequest(session)}
    />
  );
}
