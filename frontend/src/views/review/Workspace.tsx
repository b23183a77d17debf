import { ArrowLeft, Archive, Focus, PanelRight } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';

import type {
  ChangedFile,
  ChapterStatus,
  DiffFile,
  EvidenceReference,
  FileContent,
  Revision,
  ReviewSession,
} from '../../backend/records';
import { preloadCodeViews, warmCodeViewsWhenIdle, warmFirstCodeView, type DiffLayout } from '../../code';
import { errorText } from '../../errors';
import { ChapterReader } from '../../review/chapter/ChapterReader';
import { EvidenceIndex, SymbolNavigation } from '../../review/chapter/EvidenceIndex';
import type { Theme } from '../../theme';
import { ErrorBanner } from '../../ui/ErrorBanner';
import { countOf } from '../../ui/labels';
import { Select } from '../../ui/Select';
import { CodePanel, type CodePanelProps, type DiffState } from './CodePanel';
import { FindingPanel, NoFindings } from './FindingPanel';
import { ToolsDialog, ToolsPanel, type ToolTab } from './ToolsPanel';
import { useNarrowWindow } from './useNarrowWindow';
import {
  CHAPTER_STATES,
  chapterState,
  currentChapter,
  currentFinding,
  defaultPath,
  diffPath,
  positionText,
  togglesFocusMode,
  walkPosition,
  type ToolsTab,
  type WalkFinding,
} from './walk';
import './review.css';

// The calls the reading side makes.
export interface WorkspaceBackend {
  getChangedFiles: (sessionId: string) => Promise<ChangedFile[]>;
  getDiff: (sessionId: string, path: string) => Promise<DiffFile>;
  getFile: (sessionId: string, path: string, revision: Revision) => Promise<FileContent>;
  setChapterStatus: (sessionId: string, chapterId: string, status: ChapterStatus) => Promise<ReviewSession>;
}

export type MainPanel = 'finding' | 'analysis' | 'evidence' | 'diff';

export interface WorkspaceProps {
  session: ReviewSession;
  // The agent brief's findings of the session's analysis, in walk order.
  findings: readonly WalkFinding[];
  // Where the walk starts; a change of the requested finding moves to it.
  initialChapter: string;
  initialFinding: string;
  theme: Theme;
  backend: WorkspaceBackend;
  // Every session received goes back to the shell.
  onSync: (session: ReviewSession) => void;
  onBack: () => void;
  onArchive: () => void;
  // Opens the decision dialog (the writing side's); without it the decision buttons are off.
  onDecision?: () => void;
  // Given the header's "Review decision" button, where the decision dialog's focus falls back to.
  decisionButton?: RefObject<HTMLButtonElement | null>;
  // The writing side's tools tabs ("notes", "drafts") and its part of the finding panel.
  extraTabs?: readonly ToolTab[];
  findingExtras?: (finding: WalkFinding) => ReactNode;
  // Lets the writing side open a tab from an action.
  tabRequest?: { tab: ToolsTab; version: number };
  // The writing side's error, shown in the workspace's banner, and its dismissal.
  actionError?: string;
  onDismissActionError?: () => void;
  // Told the current finding and chapter whenever they change.
  onPlace?: (findingId: string, chapterId: string) => void;
  // The writing side's hooks into the code panel.
  onRange?: CodePanelProps['onRange'];
  renderThread?: CodePanelProps['renderThread'];
  // "Add to drafts" of the chapter reader's questions.
  onStartDraft?: (text: string) => void;
  // Moves to a finding and shows its panel, each new version even when it is already current.
  findingRequest?: { id: string; version: number };
  // The writing side's busy flag and its runner, so that one action runs at a time across both
  // sides; without them the reading side keeps its own flag.
  busy?: boolean;
  runAction?: (action: () => Promise<void>) => void;
}

// The review workspace's reading side: the walk over the agent's findings, the finding panel,
// the chapter reader, the code panel (a file around an evidence reference, or a path's diff)
// and the tools panel, with the header and the footer.
export function Workspace(props: WorkspaceProps) {
  const { session, findings, initialChapter, initialFinding, theme, backend, onSync, onBack, onArchive, onDecision } = props;
  const { extraTabs, findingExtras, tabRequest, actionError, onDismissActionError, onPlace, onRange, renderThread, onStartDraft } = props;
  const { findingRequest, runAction } = props;
  const analysis = session.analysis;
  const chapters = analysis?.chapters ?? [];
  const pr = session.pullRequest;

  const [currentId, setCurrentId] = useState(initialFinding);
  useEffect(() => setCurrentId(initialFinding), [initialFinding]);
  const finding = currentFinding(findings, currentId, initialChapter);
  const chapter = currentChapter(chapters, finding, initialChapter);
  const position = walkPosition(findings, finding);
  const startPath = defaultPath(finding, chapter);

  const [main, setMain] = useState<MainPanel>('finding');
  // The chapter the reader shows: it opens on the current finding's and moves to any other.
  const [readerId, setReaderId] = useState('');
  const readerChapter = (main === 'analysis' && chapters.find((c) => c.id === readerId)) || chapter;
  const chapterIndex = readerChapter ? chapters.indexOf(readerChapter) : -1;
  useEffect(() => onPlace?.(finding?.id ?? '', readerChapter?.id ?? ''), [onPlace, finding?.id, readerChapter?.id]);
  const [selectedPath, setSelectedPath] = useState(startPath);
  const [changedFiles, setChangedFiles] = useState<ChangedFile[]>([]);
  const [changedError, setChangedError] = useState('');
  const [diff, setDiff] = useState<DiffState | null>(null);
  const [focus, setFocus] = useState<EvidenceReference | null>(null);
  const [file, setFile] = useState<FileContent | null>(null);
  const [fileError, setFileError] = useState('');
  const [tab, setTab] = useState<string>('context');
  const [toolsOpen, setToolsOpen] = useState(false);
  const [focusMode, setFocusMode] = useState(false);
  const [layout, setLayout] = useState<DiffLayout>('unified');
  const [error, setError] = useState('');
  const [ownBusy, setBusy] = useState(false);
  const busy = ownBusy || Boolean(props.busy);
  const narrow = useNarrowWindow();
  const diffRequest = useRef(0);
  const fileRequest = useRef(0);
  const toolsButton = useRef<HTMLButtonElement>(null);

  useEffect(() => preloadCodeViews(), []);
  // The current finding's first reference is the code the reviewer is likeliest to open first.
  const firstPath = finding?.evidence[0]?.path ?? '';
  useEffect(() => warmFirstCodeView(firstPath), [firstPath]);
  // The grammars of the changed files are got ready while the reviewer reads.
  useEffect(() => {
    if (changedFiles.length > 0) warmCodeViewsWhenIdle(changedFiles.map((f) => f.path));
  }, [changedFiles]);

  // The changed files, once per session; the first becomes the selected path when none is.
  useEffect(() => {
    let current = true;
    setChangedFiles([]);
    setChangedError('');
    backend.getChangedFiles(session.id).then(
      (files) => {
        if (!current) return;
        setChangedFiles(files);
        if (files.length > 0) setSelectedPath((p) => p || files[0].path);
      },
      (err) => current && setChangedError(errorText(err)),
    );
    return () => {
      current = false;
    };
    // Asked once per session, whatever else of it changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session.id]);

  // A change of chapter, finding or default path clears the evidence view and returns to the
  // finding panel on the default path.
  const place = JSON.stringify([chapter?.id ?? '', finding?.id ?? '', startPath]);
  const firstPlace = useRef(place);
  useEffect(() => {
    if (firstPlace.current === place) return;
    firstPlace.current = '';
    fileRequest.current++;
    setFocus(null);
    setFile(null);
    setFileError('');
    setMain('finding');
    setSelectedPath(startPath);
  }, [place, startPath]);

  // While the diff panel shows a path, its diff is asked for; only the newest answer is kept.
  const diffShown = main === 'diff' ? selectedPath : '';
  useEffect(() => {
    const n = ++diffRequest.current;
    if (!diffShown) {
      setDiff(null);
      return;
    }
    setDiff({ path: diffShown, state: 'loading' });
    backend.getDiff(session.id, diffShown).then(
      (d) => n === diffRequest.current && setDiff({ path: diffShown, state: 'shown', diff: d }),
      (err) => n === diffRequest.current && setDiff({ path: diffShown, state: 'failed', error: errorText(err) }),
    );
  }, [backend, diffShown, session.id]);

  const goTo = useCallback((id: string) => {
    setCurrentId(id);
    setMain('finding');
  }, []);
  useEffect(() => {
    if (findingRequest) goTo(findingRequest.id);
  }, [findingRequest, goTo]);

  const openReference = useCallback(
    (ref: EvidenceReference) => {
      if (ref.validationStatus !== 'valid') return;
      const n = ++fileRequest.current;
      setSelectedPath(ref.path);
      setFocus(ref);
      setFile(null);
      setFileError('');
      setMain('evidence');
      backend.getFile(session.id, ref.path, ref.revision).then(
        (f) => n === fileRequest.current && setFile(f),
        (err) => {
          if (n !== fileRequest.current) return;
          // The panel ends its loading state with the failure; the banner keeps the message.
          setFileError(errorText(err));
          setError(`Validated evidence could not be loaded: ${errorText(err)}`);
        },
      );
    },
    [backend, session.id],
  );

  const openDiff = useCallback(
    (path?: string) => {
      setSelectedPath(path || diffPath(selectedPath, chapter, changedFiles));
      setMain('diff');
    },
    [changedFiles, chapter, selectedPath],
  );

  const openReader = useCallback(() => {
    setReaderId(chapter?.id ?? '');
    setMain('analysis');
  }, [chapter?.id]);

  const backToFinding = useCallback(() => {
    fileRequest.current++;
    setMain('finding');
  }, []);

  // Opening a tab from an action leaves focus mode and, on a narrow window, opens the panel.
  const openTab = useCallback(
    (id: string) => {
      setTab(id);
      setFocusMode(false);
      if (narrow) setToolsOpen(true);
    },
    [narrow],
  );
  useEffect(() => {
    if (tabRequest) openTab(tabRequest.tab);
    // Only a new request opens the tab.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tabRequest?.version]);

  const closeTools = useCallback(() => setToolsOpen(false), []);
  const wasOpen = useRef(false);
  useEffect(() => {
    if (toolsOpen) wasOpen.current = true;
    else if (wasOpen.current) {
      wasOpen.current = false;
      toolsButton.current?.focus();
    }
  }, [toolsOpen]);
  useEffect(() => {
    if (!narrow) setToolsOpen(false);
  }, [narrow]);

  // F toggles focus mode outside text fields and selects; Escape closes the tools panel. While a
  // dialog is open, its keys are its own.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.defaultPrevented || document.querySelector('[role="dialog"]')) return;
      if (event.key === 'Escape') {
        setToolsOpen(false);
        return;
      }
      const target = event.target instanceof Element ? (event.target as HTMLElement) : null;
      if (!togglesFocusMode(event, target)) return;
      event.preventDefault();
      setFocusMode((on) => !on);
      setToolsOpen(false);
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, []);

  const changeChapterState = useCallback(
    (status: string) => {
      if (!readerChapter) return;
      const id = readerChapter.id;
      if (runAction) {
        runAction(async () => onSync(await backend.setChapterStatus(session.id, id, status as ChapterStatus)));
        return;
      }
      setBusy(true);
      backend
        .setChapterStatus(session.id, id, status as ChapterStatus)
        .then(onSync, (err) => setError(errorText(err)))
        .finally(() => setBusy(false));
    },
    [backend, readerChapter, onSync, runAction, session.id],
  );

  const tabs = useMemo<ToolTab[]>(
    () => [
      {
        id: 'context',
        label: 'Evidence',
        content: chapter ? (
          <>
            <SymbolNavigation chapter={chapter} onOpenReference={openReference} />
            <EvidenceIndex chapter={chapter} onOpenReference={openReference} />
          </>
        ) : (
          <p className="muted">No finding context is required.</p>
        ),
      },
      ...(extraTabs ?? []),
    ],
    [chapter, extraTabs, openReference],
  );

  if (!analysis) {
    return (
      <div className="workspace workspace-unavailable">
        <ErrorBanner
          title="Agent review unavailable"
          message="This session does not contain a generated review."
          action={{ label: 'Back to overview', onClick: onBack }}
        />
      </div>
    );
  }

  const drafts = session.comments.filter((c) => c.status === 'draft').length;
  const tools = <ToolsPanel tabs={tabs} active={tab} onActive={setTab} />;
  const showTools = !focusMode && !narrow;

  let body: ReactNode;
  if (main === 'evidence' || main === 'diff') {
    body = (
      <CodePanel
        mode={main}
        findingTitle={finding?.title ?? ''}
        selectedPath={selectedPath}
        changedFiles={changedFiles}
        onSelectPath={(path) => setSelectedPath(path)}
        onBack={backToFinding}
        focus={focus}
        file={file}
        fileError={fileError}
        diff={main === 'diff' ? (changedError && !diff ? { path: selectedPath, state: 'failed', error: changedError } : diff) : null}
        layout={layout}
        onLayout={setLayout}
        baseRef={pr.baseRef}
        headRef={pr.headRef}
        comments={pr.reviewComments}
        theme={theme}
        onRange={onRange}
        renderThread={renderThread}
      />
    );
  } else if (main === 'analysis' && readerChapter) {
    body = (
      <ChapterReader
        key={readerChapter.id}
        sessionId={session.id}
        chapter={readerChapter}
        index={chapterIndex}
        count={chapters.length}
        theme={theme}
        getFile={backend.getFile}
        onOpenDiff={(path) => openDiff(path)}
        onOpenReference={openReference}
        onStartDraft={onStartDraft}
      />
    );
  } else if (finding) {
    body = (
      <FindingPanel
        finding={finding}
        chapterTitle={chapter?.title ?? ''}
        pullRequest={pr}
        onOpenReference={openReference}
        onOpenDiff={(path) => openDiff(path)}
        onReadAnalysis={openReader}
        extras={findingExtras?.(finding)}
      />
    );
  } else {
    body = <NoFindings onDecision={onDecision} onReadAnalysis={chapters.length > 0 ? openReader : undefined} />;
  }

  return (
    <div className={`workspace${focusMode ? ' workspace-focus' : ''}`} data-panel={main}>
      <header className="workspace-head">
        <button type="button" className="button button-ghost" onClick={onBack}>
          <ArrowLeft size={14} aria-hidden="true" /> Review brief
        </button>
        <div className="workspace-title">
          <strong>
            #{pr.ref.number} {pr.title}
          </strong>
          <span className="muted">
            {pr.ref.repository.owner}/{pr.ref.repository.name}
          </span>
        </div>
        {session.isStale ? <span className="badge badge-stale">Stale analysis</span> : null}
        <span className="spacer" />
        <button type="button" className="button" onClick={() => openDiff()}>
          Full diff
        </button>
        <button type="button" className="button" onClick={onArchive}>
          <Archive size={14} aria-hidden="true" /> Archive
        </button>
        <button type="button" className="button" aria-pressed={focusMode} onClick={() => setFocusMode(!focusMode)}>
          <Focus size={14} aria-hidden="true" /> Focus finding (F)
        </button>
        {narrow ? (
          <button ref={toolsButton} type="button" className="button" aria-expanded={toolsOpen} onClick={() => setToolsOpen(true)}>
            <PanelRight size={14} aria-hidden="true" /> Review tools
          </button>
        ) : null}
        <button ref={props.decisionButton} type="button" className="button" disabled={!onDecision} onClick={onDecision}>
          Review decision
        </button>
        <button type="button" className="button" onClick={() => openTab('drafts')}>
          {countOf(drafts, 'draft', 'drafts')}
        </button>
      </header>

      {error || actionError ? (
        <ErrorBanner
          className="workspace-error"
          title="Review action failed"
          message={error || actionError || ''}
          action={{
            label: 'Dismiss',
            onClick: () => {
              setError('');
              onDismissActionError?.();
            },
          }}
        />
      ) : null}

      <div className="workspace-body">
        <div className="workspace-main" data-scroll-root="">
          {body}
        </div>
        {showTools ? <aside className="workspace-tools">{tools}</aside> : null}
      </div>

      <footer className="workspace-foot">
        {main === 'analysis' && readerChapter ? (
          <>
            <div className="chapter-state">
              <strong>Analysis state</strong>
              <div className="chapter-state-field">
                <Select
                  label="Analysis progress"
                  value={chapterState(session.chapters, readerChapter)}
                  options={CHAPTER_STATES.map((s) => ({ value: s.value, label: s.label }))}
                  onChange={changeChapterState}
                  disabled={busy}
                />
                <span className="muted chapter-state-help">Saved privately in Tamberlow; this does not update GitHub.</span>
              </div>
            </div>
            <div className="walk" aria-label="Chapter walk">
              <button
                type="button"
                className="button"
                disabled={chapterIndex <= 0}
                onClick={() => setReaderId(chapters[chapterIndex - 1].id)}
              >
                Previous chapter
              </button>
              <button
                type="button"
                className="button"
                disabled={chapterIndex < 0 || chapterIndex >= chapters.length - 1}
                onClick={() => setReaderId(chapters[chapterIndex + 1].id)}
              >
                Next chapter
              </button>
            </div>
          </>
        ) : null}
        <span className="spacer" />
        {position ? (
          <div className="walk" aria-label="Finding walk">
            <span className="walk-position">{positionText(position)}</span>
            <button type="button" className="button" disabled={!position.previous} onClick={() => position.previous && goTo(position.previous.id)}>
              Previous
            </button>
            {position.next ? (
              <button type="button" className="button button-primary" onClick={() => goTo(position.next!.id)}>
                Next
              </button>
            ) : (
              <button type="button" className="button button-primary" disabled={!onDecision} onClick={onDecision}>
                Decision
              </button>
            )}
          </div>
        ) : null}
        <span className="muted workspace-keys">F focus · Ctrl+K open</span>
      </footer>

      {narrow && toolsOpen ? <ToolsDialog onClose={closeTools}>{tools}</ToolsDialog> : null}
    </div>
  );
}
