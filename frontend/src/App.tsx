import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { backend } from './backend/facade';
import {
  readSoftwareUpdateStatus,
  isObject,
  type AnalysisConfiguration,
  type AnalysisProfile,
  type BootstrapState,
  type InboxState,
  type PullRequestSummary,
  type ReviewSession,
  type SoftwareUpdateStatus,
} from './backend/records';
import { prepareCodeViewsWhenIdle } from './code';
import { errorText } from './errors';
import { AppHeader } from './root/AppHeader';
import { buildDecisionMap, decisionMapKey, type Decision, type DecisionMap } from './root/decisions';
import { InstallDialog } from './root/InstallDialog';
import { OnboardingGate } from './root/OnboardingGate';
import { AnalysisSetupPage, OpeningPage } from './root/OpeningPage';
import { QuickOpen } from './root/QuickOpen';
import { isQuickOpenKey } from './root/quickOpen';
import { hasEnabledSelection, headerPills, rootScreen, startsInSources, type ViewId } from './root/screen';
import { ShellContext, type Shell } from './root/shell';
import { StartupScreen } from './root/StartupScreen';
import { applyAnalysisState, applySession, operationSync, withoutPullRequest } from './root/sync';
import { UpdateBanner } from './root/UpdateBanner';
import { bannerDue, checkAfterMenu } from './root/updates';
import { eventsOn } from './shell/runtime';
import { ErrorBanner } from './ui/ErrorBanner';
import { ArchiveView } from './views/archive/ArchiveView';
import { InboxView } from './views/inbox/InboxView';
import { OverviewView } from './views/overview/OverviewView';
import { ReviewWorkspace } from './views/review/ReviewWorkspace';
import { SettingsView } from './views/settings/SettingsView';
import { SourcesView } from './views/sources/SourcesView';

export const OPERATION_EVENT = 'tamberlow:operation:v1';
export const UPDATE_EVENT = 'tamberlow:update:v1';
export const CHECK_FOR_UPDATES_EVENT = 'tamberlow:check-for-updates:v1';

// The page's root: boots from the application's local state, then shows the onboarding gate
// or the frame (header, banners, the current view and the overlays). It holds everything the
// views share and offers the shell's actions to them through ShellContext. Answers that a
// newer request of their kind superseded are dropped: the open generation covers an open and
// its context refresh, the environment generation an environment refresh.
export function App() {
  const [bootstrap, setBootstrap] = useState<BootstrapState | null>(null);
  const [view, setView] = useState<ViewId>('inbox');
  const [openSession, setOpenSession] = useState<ReviewSession | null>(null);
  const [openingPullRequest, setOpeningPullRequest] = useState<PullRequestSummary | null>(null);
  const [initialChapter, setInitialChapter] = useState('');
  const [initialFinding, setInitialFinding] = useState('');
  const [decisionMap, setDecisionMap] = useState<DecisionMap>({});
  const [loading, setLoading] = useState(true);
  const [globalError, setGlobalError] = useState('');
  const [quickOpen, setQuickOpen] = useState(false);
  const [updateStatus, setUpdateStatus] = useState<SoftwareUpdateStatus | null>(null);
  // How often the menu asked for the update state ("Check for Updates…").
  const [updatesAsked, setUpdatesAsked] = useState(0);
  const [updateBusy, setUpdateBusy] = useState(false);
  const [dismissedBuild, setDismissedBuild] = useState('');
  const [installDialog, setInstallDialog] = useState(false);
  const [configuration, setConfiguration] = useState<AnalysisConfiguration | null>(null);
  const [configurationBusy, setConfigurationBusy] = useState(false);
  const [configurationError, setConfigurationError] = useState('');
  const [inboxRefreshErrors, setInboxRefreshErrors] = useState<Record<string, string>>({});
  const [inboxVersion, setInboxVersion] = useState(0);

  const openGeneration = useRef(0);
  const environmentGeneration = useRef(0);
  const openSessionRef = useRef(openSession);
  openSessionRef.current = openSession;

  const updateInboxRows = useCallback((update: (rows: PullRequestSummary[]) => PullRequestSummary[]) => {
    setBootstrap((b) => (b ? { ...b, inbox: update(b.inbox) } : b));
  }, []);

  const syncSession = useCallback(
    (session: ReviewSession) => {
      setOpenSession(session);
      updateInboxRows((rows) => applySession(rows, session));
    },
    [updateInboxRows],
  );

  const replaceInbox = useCallback((result: InboxState) => {
    setBootstrap((b) => (b ? { ...b, inbox: result.items } : b));
    setInboxRefreshErrors(result.errors);
    setInboxVersion((v) => v + 1);
  }, []);

  const refreshInboxAfterRestore = useCallback(async () => {
    try {
      replaceInbox(await backend.refreshInbox());
    } catch (err) {
      setGlobalError(errorText(err));
    }
  }, [replaceInbox]);

  // ---- Boot and the environment ------------------------------------------------------------

  // `from` is the state the refresh starts from: with an account in the answer and no enabled
  // source there, the reviewer goes on in the sources view.
  const refreshEnvironment = useCallback(async (progress: boolean, from: BootstrapState | null) => {
    const generation = ++environmentGeneration.current;
    if (progress) {
      setLoading(true);
      setGlobalError('');
    }
    try {
      const env = await backend.refreshEnvironment();
      if (generation !== environmentGeneration.current) return;
      setBootstrap((b) =>
        b
          ? { ...b, dependencies: env.dependencies, account: env.account, gitProtocol: env.gitProtocol, environmentCached: false }
          : b,
      );
      if (env.account && !hasEnabledSelection(from)) setView('sources');
    } catch (err) {
      if (progress && generation === environmentGeneration.current) setGlobalError(errorText(err));
    } finally {
      if (progress && generation === environmentGeneration.current) setLoading(false);
    }
  }, []);

  const boot = useCallback(async () => {
    setLoading(true);
    setGlobalError('');
    try {
      const [state, status] = await Promise.all([backend.bootstrap(), backend.getUpdateStatus()]);
      setBootstrap(state);
      setUpdateStatus(status);
      setInboxVersion((v) => v + 1);
      if (startsInSources(state)) setView('sources');
      if (state.environmentCached) void refreshEnvironment(false, state);
    } catch (err) {
      setBootstrap(null);
      setUpdateStatus(null);
      setGlobalError(errorText(err));
    } finally {
      setLoading(false);
    }
  }, [refreshEnvironment]);

  useEffect(() => {
    void boot();
  }, [boot]);

  // The analysis configuration, once a bootstrap state is held and until one is held.
  useEffect(() => {
    if (!bootstrap || configuration) return;
    backend.getAnalysisConfiguration().then(
      (c) => {
        setConfigurationError('');
        setConfiguration(c);
      },
      (err) => setConfigurationError(errorText(err)),
    );
  }, [bootstrap, configuration]);

  // The decision map follows the open session's ID and its analysis.
  const sessionKey = decisionMapKey(openSession);
  useEffect(() => {
    setDecisionMap(buildDecisionMap(openSessionRef.current));
  }, [sessionKey]);

  // ---- Navigation, opening and archiving ------------------------------------------------------

  const forgetOpenSession = useCallback(() => {
    openGeneration.current++;
    setOpenSession(null);
    setOpeningPullRequest(null);
  }, []);

  const navigate = useCallback(
    (next: ViewId) => {
      if (next === 'inbox' || next === 'archive') forgetOpenSession();
      setView(next);
    },
    [forgetOpenSession],
  );

  const openPullRequest = useCallback(
    async (row: PullRequestSummary) => {
      const generation = ++openGeneration.current;
      const current = () => generation === openGeneration.current;
      setGlobalError('');
      setOpenSession(null);
      setInitialChapter('');
      setInitialFinding('');
      setDecisionMap({});
      setOpeningPullRequest(row);
      setView('overview');
      let session: ReviewSession;
      try {
        session = await backend.openPullRequest(row.ref);
      } catch (err) {
        if (current()) {
          setOpeningPullRequest(null);
          setView('inbox');
          setGlobalError(errorText(err));
        }
        return;
      }
      if (!current()) return;
      syncSession(session);
      setOpeningPullRequest(null);
      try {
        const refreshed = await backend.refreshPullRequestContext(session.id);
        if (current() && refreshed.id === session.id) syncSession(refreshed);
      } catch (err) {
        if (current()) {
          setGlobalError(`Pull request opened, but GitHub discussion and checks could not be loaded: ${errorText(err)}`);
        }
      }
    },
    [syncSession],
  );

  const archivePullRequest = useCallback(
    async (row: PullRequestSummary) => {
      setGlobalError('');
      try {
        const sessionId = row.sessionId || (await backend.openPullRequest(row.ref)).id;
        await backend.archiveSession(sessionId);
        updateInboxRows((rows) => withoutPullRequest(rows, row.ref));
        if (openSessionRef.current?.id === sessionId) {
          forgetOpenSession();
          setView('inbox');
        }
      } catch (err) {
        setGlobalError(errorText(err));
        throw err;
      }
    },
    [updateInboxRows, forgetOpenSession],
  );

  const approvedPullRequest = useCallback(
    (session: ReviewSession) => {
      updateInboxRows((rows) => withoutPullRequest(rows, session.pullRequest.ref));
      forgetOpenSession();
      setView('inbox');
    },
    [updateInboxRows, forgetOpenSession],
  );

  const finishSourcesSave = useCallback(async () => {
    const inbox = await backend.refreshInbox();
    const state = await backend.bootstrap();
    setBootstrap((b) => ({ ...state, account: b ? b.account : state.account, inbox: inbox.items }));
    setInboxRefreshErrors(inbox.errors);
    setInboxVersion((v) => v + 1);
    navigate('inbox');
  }, [navigate]);

  // ---- Updates and the analysis configuration ------------------------------------------------

  // A success clears the error an earlier update action left, while it is still the one shown.
  const updateError = useRef('');
  const updateAction = useCallback(async (action: () => Promise<void>) => {
    setUpdateBusy(true);
    try {
      await action();
      const left = updateError.current;
      updateError.current = '';
      if (left !== '') setGlobalError((shown) => (shown === left ? '' : shown));
    } catch (err) {
      updateError.current = errorText(err);
      setGlobalError(updateError.current);
    } finally {
      setUpdateBusy(false);
    }
  }, []);

  const checkForUpdates = useCallback(
    () => updateAction(async () => setUpdateStatus(await backend.checkForUpdates())),
    [updateAction],
  );

  const setUpdateChannel = useCallback(
    (channel: string) =>
      updateAction(async () => {
        setUpdateStatus(await backend.setUpdateChannel(channel));
        setDismissedBuild('');
      }),
    [updateAction],
  );

  // "Later": the banner stays hidden for that build, and the updater ends the offer.
  const putOffUpdate = useCallback(
    (build: string) => {
      setDismissedBuild(build);
      void updateAction(async () => setUpdateStatus(await backend.dismissUpdate()));
    },
    [updateAction],
  );

  const installUpdate = useCallback(() => {
    setInstallDialog(false);
    void updateAction(() => backend.installUpdate().then(() => undefined));
  }, [updateAction]);

  // The application menu's "Check for Updates…": the settings, the current status, and a
  // check when none is running or offered.
  const checkFromMenu = useCallback(async () => {
    setView('settings');
    setUpdatesAsked((n) => n + 1);
    setGlobalError('');
    await updateAction(async () => {
      const status = await backend.getUpdateStatus();
      setUpdateStatus(status);
      if (checkAfterMenu(status)) setUpdateStatus(await backend.checkForUpdates());
    });
  }, [updateAction]);

  const configurationAction = useCallback(async (call: () => Promise<AnalysisConfiguration>) => {
    setConfigurationBusy(true);
    setConfigurationError('');
    try {
      const c = await call();
      setConfiguration(c);
      return c;
    } catch (err) {
      setConfigurationError(errorText(err));
      throw err;
    } finally {
      setConfigurationBusy(false);
    }
  }, []);

  const refreshConfiguration = useCallback(
    () => configurationAction(() => backend.refreshAnalysisHarnesses()).then(
      () => undefined,
      () => undefined,
    ),
    [configurationAction],
  );

  const saveAnalysisDefaults = useCallback(
    (profile: AnalysisProfile) => configurationAction(() => backend.saveAnalysisDefaults(profile)),
    [configurationAction],
  );

  // ---- Events ----------------------------------------------------------------------------------

  const checkFromMenuRef = useRef(checkFromMenu);
  checkFromMenuRef.current = checkFromMenu;
  useEffect(() => {
    const offOperation = eventsOn(OPERATION_EVENT, (payload) => {
      const sync = operationSync(payload);
      if (!sync) return;
      if (sync.kind === 'state') {
        updateInboxRows((rows) => applyAnalysisState(rows, sync.sessionId, sync.state));
        return;
      }
      backend.getSession(sync.sessionId).then(
        (session) => updateInboxRows((rows) => applySession(rows, session)),
        () => {},
      );
    });
    const offUpdate = eventsOn(UPDATE_EVENT, (payload) => {
      if (isObject(payload)) setUpdateStatus(readSoftwareUpdateStatus(payload));
    });
    const offCheck = eventsOn(CHECK_FOR_UPDATES_EVENT, () => void checkFromMenuRef.current());
    return () => {
      offOperation();
      offUpdate();
      offCheck();
    };
  }, [updateInboxRows]);

  const screen = rootScreen(loading, bootstrap);

  // Once the frame's first screen is up, the code views are got ready while the page idles.
  useEffect(() => {
    if (screen === 'frame') prepareCodeViewsWhenIdle();
  }, [screen]);

  // After the menu's "Check for Updates…" the settings show their updates section in view, once
  // it is drawn.
  const updatesShown = useRef(0);
  useEffect(() => {
    if (updatesAsked === updatesShown.current || screen !== 'frame' || view !== 'settings') return;
    const section = document.querySelector('[data-section="updates"]');
    if (!section) return;
    updatesShown.current = updatesAsked;
    section.scrollIntoView({ block: 'start' });
  }, [updatesAsked, screen, view, updateStatus]);

  // Quick open: Control-K or Meta-K anywhere in the frame, unless a dialog is already open.
  useEffect(() => {
    if (screen !== 'frame') return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (!isQuickOpenKey(event)) return;
      event.preventDefault();
      if (document.querySelector('[role="dialog"]')) return;
      setQuickOpen(true);
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [screen]);

  const setDecision = useCallback((findingId: string, decision: Decision | null) => {
    setDecisionMap((map) => {
      const next = { ...map };
      if (decision) next[findingId] = decision;
      else delete next[findingId];
      return next;
    });
  }, []);

  const shell = useMemo<Shell | null>(
    () =>
      bootstrap && {
        bootstrap,
        view,
        openSession,
        openingPullRequest,
        initialChapter,
        initialFinding,
        decisionMap,
        configuration,
        configurationBusy,
        configurationError,
        updateStatus,
        updateBusy,
        inboxRefreshErrors,
        inboxVersion,
        navigate,
        openPullRequest,
        showOverview: () => setView('overview'),
        openWorkspace: (start = {}) => {
          setInitialChapter(start.chapter ?? '');
          setInitialFinding(start.finding ?? '');
          setView('review');
        },
        archivePullRequest,
        syncSession,
        approvedPullRequest,
        replaceInbox,
        updateInboxRows,
        finishSourcesSave,
        refreshInboxAfterRestore,
        setGlobalError,
        setDecision,
        refreshConfiguration,
        saveAnalysisDefaults,
        replaceConfiguration: setConfiguration,
        checkForUpdates,
        setUpdateChannel,
        openInstallDialog: () => setInstallDialog(true),
      },
    [
      bootstrap,
      view,
      openSession,
      openingPullRequest,
      initialChapter,
      initialFinding,
      decisionMap,
      configuration,
      configurationBusy,
      configurationError,
      updateStatus,
      updateBusy,
      inboxRefreshErrors,
      inboxVersion,
      navigate,
      openPullRequest,
      archivePullRequest,
      syncSession,
      approvedPullRequest,
      replaceInbox,
      updateInboxRows,
      finishSourcesSave,
      refreshInboxAfterRestore,
      setDecision,
      refreshConfiguration,
      saveAnalysisDefaults,
      checkForUpdates,
      setUpdateChannel,
    ],
  );

  if (screen === 'starting' || screen === 'startFailed' || !bootstrap || !shell) {
    return <StartupScreen loading={screen === 'starting'} error={globalError} onRetry={() => void boot()} />;
  }
  if (screen === 'gate') {
    return (
      <OnboardingGate
        bootstrap={bootstrap}
        loading={loading}
        error={globalError}
        onCheckAgain={() => void refreshEnvironment(true, bootstrap)}
        updateStatus={updatesAsked > 0 ? updateStatus : null}
      />
    );
  }

  const release = updateStatus?.release;
  return (
    <ShellContext.Provider value={shell}>
      <div className="frame">
        <AppHeader
          view={view}
          pills={headerPills(bootstrap.dependencies, configuration, !!bootstrap.account)}
          account={bootstrap.account}
          navigate={navigate}
        />
        {updateStatus && bannerDue(updateStatus, dismissedBuild) && (
          <UpdateBanner
            status={updateStatus}
            busy={updateBusy}
            onLater={() => putOffUpdate(release?.build ?? '')}
            onInstall={() => setInstallDialog(true)}
          />
        )}
        {globalError && (
          <ErrorBanner
            className="global-error"
            message={globalError}
            action={{ label: 'Dismiss', onClick: () => setGlobalError('') }}
          />
        )}
        <main className="view" data-view={view}>
          <CurrentView shell={shell} onRetryConfiguration={() => void refreshConfiguration()} />
        </main>
        {quickOpen && (
          <QuickOpen
            rows={bootstrap.inbox}
            onClose={() => setQuickOpen(false)}
            onChoose={(row) => {
              setQuickOpen(false);
              void openPullRequest(row);
            }}
          />
        )}
        {installDialog && updateStatus?.release && (
          <InstallDialog status={updateStatus} onCancel={() => setInstallDialog(false)} onConfirm={installUpdate} />
        )}
      </div>
    </ShellContext.Provider>
  );
}

function CurrentView({ shell, onRetryConfiguration }: { shell: Shell; onRetryConfiguration: () => void }) {
  switch (shell.view) {
    case 'inbox':
      return <InboxView />;
    case 'sources':
      return <SourcesView />;
    case 'archive':
      return <ArchiveView />;
    case 'settings':
      return <SettingsView />;
    case 'review':
      return shell.openSession ? <ReviewWorkspace /> : null;
    case 'overview':
      if (shell.openingPullRequest) {
        return <OpeningPage row={shell.openingPullRequest} onBack={() => shell.navigate('inbox')} />;
      }
      if (!shell.openSession) return null;
      if (!shell.configuration) {
        return (
          <AnalysisSetupPage
            session={shell.openSession}
            busy={shell.configurationBusy}
            error={shell.configurationError}
            onRetry={onRetryConfiguration}
          />
        );
      }
      return <OverviewView />;
  }
}
