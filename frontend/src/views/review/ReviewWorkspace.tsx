// The review workspace in the frame: the open session, the brief's findings of its analysis and
// the shell's actions, handed to the workspace.
import { useMemo } from 'react';

import { backend } from '../../backend/facade';
import { buildBrief } from '../../brief/brief';
import { useShell } from '../../root/shell';
import { useTheme } from '../../ui/theme';
import { Workspace } from './Workspace';

// The finding the overview asks for when the workspace should open on its decision.
const SUMMARY = '__summary__';

export function ReviewWorkspace() {
  const shell = useShell();
  const { theme } = useTheme();
  const session = shell.openSession;
  const analysis = session?.analysis;
  const coverage = session?.latestAnalysisRun?.coverage;
  const findings = useMemo(() => (analysis ? buildBrief(analysis, coverage).findings : []), [analysis, coverage]);
  if (!session) return null;
  return (
    <Workspace
      session={session}
      findings={findings}
      initialChapter={shell.initialChapter}
      initialFinding={shell.initialFinding === SUMMARY ? '' : shell.initialFinding}
      theme={theme}
      backend={backend}
      onSync={shell.syncSession}
      onBack={shell.showOverview}
      onArchive={() => void shell.archivePullRequest({ ...session.pullRequest, sessionId: session.id }).catch(() => {})}
    />
  );
}
