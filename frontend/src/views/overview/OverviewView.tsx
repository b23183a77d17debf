// The page of one open pull request: before an analysis the launch page behind the CI gate,
// afterwards the agent brief with its coverage, the revision delta of a stale session and the
// supporting context. Everything here is reset when another session is shown.
import { ArrowLeft, Archive, Settings } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';

import { backend } from '../../backend/facade';
import type { AnalysisConfiguration, RevisionDelta, ReviewSession } from '../../backend/records';
import { buildBrief, topRisk } from '../../brief/brief';
import { warmCodeViewsWhenIdle, warmFirstCodeView } from '../../code';
import { LaunchPanel } from '../../launch/LaunchPanel';
import { ProfilePicker } from '../../launch/ProfilePicker';
import { ProfileSummary } from '../../launch/ProfileSummary';
import { useAnalysisLaunch, type Launch } from '../../launch/useAnalysisLaunch';
import { useShell, type Shell } from '../../root/shell';
import { ErrorBanner } from '../../ui/ErrorBanner';
import type { CoverageScroll } from './AnalysisDetails';
import { BriefPanel } from './BriefPanel';
import { DeltaPanel } from './DeltaPanel';
import { computeGate, holdsBack, type Gate } from './gate';
import { GatePanel } from './GatePanel';
import { OverviewHeader } from './OverviewHeader';
import { StaleBanner } from './StaleBanner';
import { SupportingContext } from './SupportingContext';
import { coverageBanner } from './texts';
import { useChecks } from './useChecks';
import './overview.css';

export function OverviewView() {
  const shell = useShell();
  if (!shell.openSession || !shell.configuration) return null;
  return <OverviewPage key={shell.openSession.id} shell={shell} session={shell.openSession} configuration={shell.configuration} />;
}

interface PageProps {
  shell: Shell;
  session: ReviewSession;
  configuration: AnalysisConfiguration;
}

function useRevisionDelta(session: ReviewSession): RevisionDelta | null {
  const [delta, setDelta] = useState<RevisionDelta | null>(null);
  useEffect(() => {
    if (!session.isStale) {
      setDelta(null);
      return;
    }
    let live = true;
    backend.getRevisionDelta(session.id).then(
      (d) => live && setDelta(d.available ? d : null),
      () => live && setDelta(null),
    );
    return () => {
      live = false;
    };
  }, [session.id, session.isStale, session.pullRequest.headSha]);
  return delta;
}

function OverviewPage({ shell, session, configuration }: PageProps) {
  const pr = session.pullRequest;
  const analysis = session.analysis;
  // The coverage shown is that of the run behind the analysis on screen; a newer run that has
  // not completed shows only in the launch and progress panels.
  const run = session.analysisRun;
  const gate = computeGate(pr.checkRuns);
  const held = holdsBack(gate.status);
  const launch = useAnalysisLaunch({
    session,
    configuration,
    holdsBack: held,
    syncSession: shell.syncSession,
    replaceConfiguration: shell.replaceConfiguration,
  });
  const checks = useChecks(pr, gate.status, shell.syncSession);
  const delta = useRevisionDelta(session);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [scroll, setScroll] = useState<CoverageScroll>({ request: 0, section: undefined });

  // The analysis starts by itself only when the checks have just cleared on this page.
  const lastGate = useRef(gate.status);
  useEffect(() => {
    const before = lastGate.current;
    lastGate.current = gate.status;
    if ((before === 'waiting' || before === 'blocked') && gate.status === 'clear' && !analysis && !launch.running) {
      void launch.start();
    }
  }, [gate.status]); // eslint-disable-line react-hooks/exhaustive-deps

  const brief = useMemo(() => (analysis ? buildBrief(analysis, run?.coverage) : null), [analysis, run?.coverage]);

  // While the reviewer reads, the code views get ready for the files the analysis names.
  const named = useMemo(
    () => [...new Set((analysis?.chapters ?? []).flatMap((c) => [...c.evidence, ...c.files].map((r) => r.path)))].filter(Boolean),
    [analysis],
  );
  // The first finding's first reference is the code the reviewer is likeliest to open first.
  const first = brief?.findings[0]?.evidence[0]?.path ?? '';
  useEffect(() => warmFirstCodeView(first), [first]);
  useEffect(() => warmCodeViewsWhenIdle(named), [named]);

  const openSettings = () => shell.navigate('settings');
  const launchPanel = (
    <LaunchPanel
      launch={launch}
      configuration={configuration}
      configurationBusy={shell.configurationBusy}
      hasAnalysis={!!analysis}
      onRefreshHarnesses={() => void shell.refreshConfiguration()}
      onOpenSettings={openSettings}
    />
  );
  const stale = session.isStale ? (
    <StaleBanner
      running={launch.running}
      hasProfile={!!launch.profile}
      selectable={launch.selectable}
      hasAnalysis={!!analysis}
      onReanalyze={() => void launch.start()}
      onConfigure={openSettings}
      onPrevious={() => shell.openWorkspace()}
    />
  ) : null;
  const checkError = checks.error ? <ErrorBanner title="Checks could not be refreshed" message={checks.error} /> : null;
  const gatePanel = held ? (
    <GatePanel gate={gate as Gate & { status: 'blocked' | 'waiting' }} refreshing={checks.refreshing} onRefresh={() => void checks.refresh()} />
  ) : null;

  return (
    <div className="overview" data-session={session.id}>
      <TopBar shell={shell} session={session} configuration={configuration} launch={launch} held={held} />
      {analysis && launch.panelOpen && !launch.running && (
        <section className="panel profile-panel" aria-label="Profile for this run">
          <h3>For this run</h3>
          <p className="muted">This changes the next analysis only. Your Settings default stays the same.</p>
          <ProfilePicker configuration={configuration} profile={launch.profile} onChange={launch.chooseProfile} />
          <div className="panel-actions">
            <button type="button" className="button" onClick={launch.resetToDefault}>
              Use default
            </button>
          </div>
        </section>
      )}
      {!analysis || !brief ? (
        <>
          {stale}
          <OverviewHeader pullRequest={pr} status={launch.running ? 'running' : session.analysisStatus} />
          {checkError}
          {gatePanel ?? launchPanel}
        </>
      ) : (
        <>
          {checkError}
          {(launch.running || launch.failure) && !held && launchPanel}
          {run && <Coverage run={run} onDetails={(section) => {
            setDetailsOpen(true);
            setScroll((s) => ({ request: s.request + 1, section }));
          }} />}
          {analysis.summaryValidation !== 'valid' && (
            <p className="unverified-summary" role="note">
              <strong>Summary is unverified.</strong> {analysis.summaryMessage || 'No valid code evidence supports this summary.'}
            </p>
          )}
          <article className="brief-document">
            <OverviewHeader
              pullRequest={pr}
              status={session.isStale ? undefined : launch.running ? 'running' : session.analysisStatus}
              topRisk={topRisk(brief)}
            />
            {stale}
            {session.isStale && delta && (
              <DeltaPanel delta={delta} findingTitles={Object.fromEntries(brief.findings.map((f) => [f.id, f.title]))} />
            )}
            {gatePanel ?? (
              <BriefPanel
                brief={brief}
                stale={session.isStale}
                running={launch.running}
                onReview={() => {
                  const first = brief.findings[0];
                  shell.openWorkspace(first ? { chapter: first.chapterId, finding: first.id } : { finding: '__summary__' });
                }}
                onInspect={(f) => shell.openWorkspace({ chapter: f.chapterId, finding: f.id })}
              />
            )}
            <SupportingContext
              analysis={analysis}
              pullRequest={pr}
              run={run}
              configuration={configuration}
              detailsOpen={detailsOpen}
              onDetailsToggle={setDetailsOpen}
              scroll={scroll}
            />
          </article>
        </>
      )}
    </div>
  );
}

function Coverage({ run, onDetails }: { run: NonNullable<ReviewSession['analysisRun']>; onDetails: (section: 'unseen' | 'previewed' | undefined) => void }) {
  const banner = coverageBanner(run.coverage);
  if (!banner) return null;
  return (
    <div className={banner.warning ? 'warning-banner coverage-banner' : 'info-banner coverage-banner'} role="status">
      <p>{banner.text}</p>
      <button type="button" className="button button-ghost" onClick={() => onDetails(banner.section)}>
        View coverage details
      </button>
    </div>
  );
}

interface TopBarProps {
  shell: Shell;
  session: ReviewSession;
  configuration: AnalysisConfiguration;
  launch: Launch;
  held: boolean;
}

function TopBar({ shell, session, configuration, launch, held }: TopBarProps) {
  const analysis = session.analysis;
  const running = launch.running;
  const openDisabled = !analysis || running || held;
  return (
    <nav className="overview-top-bar" aria-label="Pull request">
      <button type="button" className="button button-ghost" onClick={() => shell.navigate('inbox')}>
        <ArrowLeft size={14} aria-hidden="true" />
        Inbox
      </button>
      <button
        type="button"
        className="button button-ghost"
        onClick={() => void shell.archivePullRequest({ ...session.pullRequest, sessionId: session.id }).catch(() => {})}
      >
        <Archive size={14} aria-hidden="true" />
        Archive
      </button>
      <span className="header-spacer" />
      {analysis && launch.profile && (
        <ProfileSummary
          configuration={configuration}
          profile={launch.profile}
          change={running ? undefined : { open: launch.panelOpen, onToggle: () => launch.setPanelOpen(!launch.panelOpen) }}
        />
      )}
      {analysis && !launch.profile && (
        <button type="button" className="button" onClick={() => shell.navigate('settings')}>
          <Settings size={14} aria-hidden="true" />
          Configure AI analysis
        </button>
      )}
      {!session.isStale && analysis && launch.profile && (
        <button type="button" className="button" disabled={running || held || !launch.selectable} onClick={() => void launch.start()}>
          {running ? 'Reanalysis running' : 'Reanalyze'}
        </button>
      )}
      {!session.isStale && (
        <button
          type="button"
          className="button button-primary"
          disabled={openDisabled}
          title={held ? 'Wait for the current checks before opening the review.' : undefined}
          onClick={() => shell.openWorkspace()}
        >
          Open review
        </button>
      )}
    </nav>
  );
}
