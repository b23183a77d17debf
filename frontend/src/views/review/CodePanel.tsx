import { ArrowLeft } from 'lucide-react';
import type { ReactNode } from 'react';

import type { ChangedFile, DiffFile, EvidenceReference, FileContent, PullRequestReviewComment } from '../../backend/records';
import { CodeSkeleton, DiffRenderer, FileRenderer, type DiffLayout } from '../../code';
import { clickedLineRange, diffSelectionRange, type DiffColumnSelection, type LineRange } from '../../code/ranges';
import type { ReviewThreadData } from '../../review/threads';
import type { Theme } from '../../theme';
import { ErrorBanner } from '../../ui/ErrorBanner';
import { Select } from '../../ui/Select';

// The diff panel's state for its path: loading, the answer, or the failure's text.
export type DiffState =
  | { path: string; state: 'loading' }
  | { path: string; state: 'shown'; diff: DiffFile }
  | { path: string; state: 'failed'; error: string };

export interface CodePanelProps {
  mode: 'evidence' | 'diff';
  findingTitle: string;
  selectedPath: string;
  changedFiles: readonly ChangedFile[];
  onSelectPath: (path: string) => void;
  onBack: () => void;
  // The evidence view: the focused reference and its file once loaded.
  focus: EvidenceReference | null;
  file: FileContent | null;
  // Why the focused reference's file could not be loaded, when it could not.
  fileError?: string;
  diff: DiffState | null;
  layout: DiffLayout;
  onLayout: (layout: DiffLayout) => void;
  baseRef: string;
  headRef: string;
  comments: readonly PullRequestReviewComment[];
  theme: Theme;
  // The writing side's hooks: a line range picked in either view, and the threads it draws.
  onRange?: (path: string, range: LineRange) => void;
  renderThread?: (thread: ReviewThreadData) => ReactNode;
}

// The code of the main panel: a header naming the finding and the path, then either the whole
// file around an evidence reference or the path's diff.
export function CodePanel(props: CodePanelProps) {
  const { mode, findingTitle, selectedPath, changedFiles, onSelectPath, onBack, focus, file, fileError, diff, layout, onLayout } = props;
  const { baseRef, headRef, comments, theme, onRange, renderThread } = props;
  const files = changedFiles.map((f) => ({ value: f.path, label: f.path }));
  if (selectedPath && !files.some((f) => f.value === selectedPath)) files.unshift({ value: selectedPath, label: selectedPath });
  return (
    <section className="code-panel" aria-label="Code">
      <header className="code-panel-head">
        <div className="code-panel-title">
          <button type="button" className="button button-ghost" onClick={onBack}>
            <ArrowLeft size={14} aria-hidden="true" /> Back to finding
          </button>
          <strong>{findingTitle || 'Agent review'}</strong>
        </div>
        <div className="code-panel-path">
          {mode === 'diff' && files.length > 0 ? (
            <Select label="Changed file" value={selectedPath} options={files} onChange={onSelectPath} className="code-panel-file" />
          ) : (
            <code className="code-panel-selected">{selectedPath || 'Select a changed file'}</code>
          )}
          <span className="muted code-panel-hint">Drag line numbers to comment</span>
          <span className="spacer" />
          {mode === 'evidence' ? (
            <span className="code-panel-revision">{`${focus?.revision ?? file?.revision ?? ''} evidence`}</span>
          ) : (
            <div className="code-panel-layout" role="group" aria-label="Diff layout">
              <button type="button" className="button" aria-pressed={layout === 'unified'} onClick={() => onLayout('unified')}>
                Unified diff
              </button>
              <button type="button" className="button" aria-pressed={layout === 'split'} onClick={() => onLayout('split')}>
                Split diff
              </button>
              <span className="muted code-panel-branches">
                <code>{baseRef}</code> ← <code>{headRef}</code>
              </span>
            </div>
          )}
        </div>
      </header>
      <div className="code-panel-body">
        {mode === 'evidence' ? (
          file && focus ? (
            <FileRenderer
              key={`${file.path}@${file.revision}`}
              path={file.path || focus.path}
              revision={file.revision || focus.revision}
              content={file.content}
              isBinary={file.isBinary}
              focus={focus}
              comments={comments}
              theme={theme}
              onRange={onRange ? (range) => onRange(file.path || focus.path, range) : undefined}
              renderThread={renderThread}
            />
          ) : fileError ? (
            <ErrorBanner title="Evidence unavailable" message={fileError} />
          ) : (
            <CodeSkeleton label={focus ? `Loading ${focus.path}…` : undefined} />
          )
        ) : !diff ? null : diff.state === 'loading' ? (
          <CodeSkeleton label={`Loading diff for ${diff.path}…`} />
        ) : diff.state === 'failed' ? (
          <ErrorBanner title="Diff unavailable" message={diff.error} />
        ) : (
          <DiffRenderer
            key={diff.path}
            path={diff.diff.file.path || diff.path}
            patch={diff.diff.patch}
            isBinary={diff.diff.file.isBinary}
            hunkCount={diff.diff.hunks.length}
            layout={layout}
            theme={theme}
            focus={focus}
            comments={comments}
            onLineNumberClick={onRange ? (line, column) => onRange(diff.diff.file.path || diff.path, clickedLineRange(line, column)) : undefined}
            onLineSelected={
              onRange
                ? (selection) => {
                    const range = diffSelectionRange(selection as DiffColumnSelection | null);
                    if (range) onRange(diff.diff.file.path || diff.path, range);
                  }
                : undefined
            }
            renderThread={renderThread}
          />
        )}
      </div>
    </section>
  );
}
