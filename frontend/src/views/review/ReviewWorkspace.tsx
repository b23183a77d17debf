// The review workspace in the frame: the open session, the brief's findings of its analysis and
// the shell's actions and decision map, handed to the workspace with its writing side.
import { useMemo } from 'react';

import { backend } from '../../backend/facade';
import { buildBrief } from '../../brief/brief';
import { useShell } from '../../root/shell';
import { useTheme } from '../../ui/theme';
import { WritingWorkspace } from './WritingWorkspace';

export function ReviewWorkspace() {
  const shell = useShell();
  const { theme } = useTheme();
  const session = shell.openSession;
  const analysis = session?.analysis;
  const coverage = session?.analysisRun?.coverage;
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
      backend={backend}
      decisions={shell.decisionMap}
      setDecision={shell.setDecision}
      onSync={shell.syncSession}
      onBack={shell.showOverview}
      onArchive={() => void shell.archivePullRequest({ ...session.pullRequest, sessionId: session.id }).catch(() => {})}
      onApproved={() => shell.approvedPullRequest(session)}
    />
  );
}
