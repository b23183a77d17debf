// The launch state of the open session's overview: the current operation, the progress
// events, the failure shown, the chosen profile and the profile panel; starting, cancelling
// and following a run live from the operation and session events. The caller mounts it anew
// for each session it shows, so nothing of one session's run reaches another's page.
import { useCallback, useEffect, useRef, useState } from 'react';

import { backend } from '../backend/facade';
import {
  isObject,
  readOperation,
  type AnalysisConfiguration,
  type AnalysisFailure,
  type AnalysisProfile,
  type Operation,
  type ReviewSession,
} from '../backend/records';
import { errorText } from '../errors';
import { eventsOn } from '../shell/runtime';
import { SESSION_RELOAD_FAILED, STOPPED_UNEXPECTEDLY, clientFailure, runFailure, sessionReloadFailure } from './failures';
import { defaultProfile, isSelectableProfile } from './profile';
import { eventOf, isRunning, isTerminalState, mergeEvent, mergeSnapshot, type ProgressEvent } from './progress';

export const OPERATION_EVENT = 'tamberlow:operation:v1';
export const SESSION_EVENT = 'tamberlow:session:v1';

export interface LaunchOptions {
  session: ReviewSession;
  configuration: AnalysisConfiguration;
  // The CI gate holds the reviewer back: nothing starts.
  holdsBack: boolean;
  syncSession: (session: ReviewSession) => void;
  replaceConfiguration: (configuration: AnalysisConfiguration) => void;
}

export interface Launch {
  running: boolean;
  operation: Operation | null;
  events: ProgressEvent[];
  failure: AnalysisFailure | null;
  // The profile of the next run: the chosen one, else the default; none without either.
  profile: AnalysisProfile | undefined;
  selectable: boolean;
  chooseProfile: (profile: AnalysisProfile) => void;
  // Back to the default profile, closing the panel.
  resetToDefault: () => void;
  panelOpen: boolean;
  setPanelOpen: (open: boolean) => void;
  starting: boolean;
  start: () => Promise<void>;
  cancel: () => Promise<void>;
  // The clock of the timing line: advanced every second while running.
  now: number;
}

export function useAnalysisLaunch(options: LaunchOptions): Launch {
  const { session, configuration } = options;
  const [operation, setOperation] = useState<Operation | null>(null);
  const [events, setEvents] = useState<ProgressEvent[]>([]);
  const [failure, setFailure] = useState<AnalysisFailure | null>(() => runFailure(session.latestAnalysisRun));
  const [chosen, setChosen] = useState<AnalysisProfile | undefined>(() => defaultProfile(configuration));
  const [panelOpen, setPanelOpen] = useState(false);
  const [starting, setStarting] = useState(false);
  const [now, setNow] = useState(() => Date.now());

  const latest = useRef({ ...options, chosen, operation });
  latest.current = { ...options, chosen, operation };
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  // Operations whose terminal event has arrived: a start answer that comes after one of them
  // must not make it current again.
  const finished = useRef(new Set<string>());
  const startingNow = useRef(false);
  const reloads = useRef(0);

  const hasAnalysis = () => !!latest.current.session.analysis;

  // The chosen profile follows every change of the configuration.
  const firstConfiguration = useRef(configuration);
  useEffect(() => {
    if (configuration === firstConfiguration.current) return;
    firstConfiguration.current = configuration;
    setChosen(defaultProfile(configuration));
  }, [configuration]);

  // The failure of the latest run, again whenever the run or its outcome changes.
  const run = session.latestAnalysisRun;
  const runKey = JSON.stringify([session.id, run?.id ?? '', run?.status ?? '', run?.failure ?? null]);
  const firstRunKey = useRef(runKey);
  useEffect(() => {
    if (runKey === firstRunKey.current) return;
    firstRunKey.current = runKey;
    setFailure(runFailure(latest.current.session.latestAnalysisRun));
  }, [runKey]);

  // Only the newest reload's answer counts; one that arrives ends the failure an earlier reload
  // left, which gives way to the failure of the session's latest run (if any).
  const reload = useCallback(() => {
    const n = ++reloads.current;
    const id = latest.current.session.id;
    backend.getSession(id).then(
      (s) => {
        if (!mounted.current || n !== reloads.current) return;
        latest.current.syncSession(s);
        setFailure((f) => (f?.code === SESSION_RELOAD_FAILED ? runFailure(s.latestAnalysisRun) : f));
      },
      (err) => {
        if (mounted.current && n === reloads.current) setFailure(sessionReloadFailure(errorText(err)));
      },
    );
  }, []);

  // Live progress, set up again whenever the analysis, the session or its status changes.
  const analysisKey = session.analysis ? `analysis:${session.analysis.createdAt}` : '';
  const sessionId = session.id;
  const status = session.analysisStatus;
  useEffect(() => {
    let live = true;
    let eventSeen = false;
    let terminalSeen = false;
    const offOperation = eventsOn(OPERATION_EVENT, (payload) => {
      if (!isObject(payload)) return;
      const op = readOperation(payload);
      if (op.sessionId !== '' && op.sessionId !== sessionId) return;
      eventSeen = true;
      setOperation(op);
      setEvents((held) => mergeEvent(held, eventOf(op)));
      if (op.state === 'failed') setFailure(op.failure ?? clientFailure(op.message || STOPPED_UNEXPECTEDLY, hasAnalysis()));
      if (isTerminalState(op.state)) {
        terminalSeen = true;
        finished.current.add(op.id);
        reload();
      }
    });
    const offSession = eventsOn(SESSION_EVENT, (payload) => {
      if (isObject(payload) && payload.sessionId === sessionId) reload();
    });
    if (status === 'queued' || status === 'running') {
      // A snapshot is dropped once its setup is replaced or a terminal event came first.
      const current = () => live && mounted.current && !terminalSeen;
      backend.getActiveAnalysisOperation(sessionId).then(
        (snapshot) => {
          if (!current()) return;
          if (!snapshot) {
            reload();
            return;
          }
          if (!eventSeen) setOperation(snapshot.operation);
          setEvents((held) => mergeSnapshot(held, snapshot.events.map(eventOf)));
        },
        (err) => {
          if (current()) setFailure(clientFailure(errorText(err), hasAnalysis()));
        },
      );
    }
    return () => {
      live = false;
      offOperation();
      offSession();
    };
  }, [sessionId, analysisKey, status, reload]);

  const running = isRunning(status, operation);
  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running]);

  const start = useCallback(async () => {
    const { session: s, configuration: c, chosen: p, holdsBack } = latest.current;
    const profile = p ?? defaultProfile(c);
    if (holdsBack || !profile || !isSelectableProfile(c, profile) || startingNow.current) return;
    startingNow.current = true;
    setStarting(true);
    setFailure(null);
    setEvents([]);
    const saveAsDefault = !c.defaultProfile;
    try {
      const op = await backend.startAnalysis(s.id, { profile, saveAsDefault });
      if (!mounted.current) return;
      if (!finished.current.has(op.id)) {
        setOperation(op);
        if (op.state === 'queued' || op.state === 'running') {
          const shown = latest.current.session;
          latest.current.syncSession({
            ...shown,
            analysisStatus: op.state,
            pullRequest: { ...shown.pullRequest, analysisStatus: op.state },
          });
        }
      }
      if (saveAsDefault) latest.current.replaceConfiguration({ ...latest.current.configuration, defaultProfile: profile });
      setPanelOpen(false);
    } catch (err) {
      if (mounted.current) setFailure(clientFailure(errorText(err), hasAnalysis()));
    } finally {
      startingNow.current = false;
      if (mounted.current) setStarting(false);
    }
  }, []);

  const cancel = useCallback(async () => {
    const op = latest.current.operation;
    if (!op) return;
    try {
      await backend.cancelOperation(op.id);
    } catch (err) {
      if (mounted.current) setFailure(clientFailure(errorText(err), hasAnalysis()));
    }
  }, []);

  const profile = chosen ?? defaultProfile(configuration);
  return {
    running,
    operation,
    events,
    failure,
    profile,
    selectable: isSelectableProfile(configuration, profile),
    chooseProfile: setChosen,
    resetToDefault: () => {
      setChosen(defaultProfile(latest.current.configuration));
      setPanelOpen(false);
    },
    panelOpen,
    setPanelOpen,
    starting,
    start,
    cancel,
    now,
  };
}
