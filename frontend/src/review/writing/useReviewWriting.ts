// The review workspace's writing side as one state holder: the decisions, the notes, the drafts
// and their selection, the decision dialog, and the publish and thread-reply previews. Every
// change goes through the application; one action runs at a time.
import { useCallback, useEffect, useRef, useState } from 'react';

import type {
  PublishPreview,
  PullRequestReviewComment,
  ReviewComment,
  ReviewNote,
  ReviewSession,
  ThreadReplyPreview,
} from '../../backend/records';
import type { DiffSide, JudgmentDisposition, ReviewEvent } from '../../backend/types';
import type { Decision } from '../../root/decisions';
import { errorText } from '../../errors';
import { useFocusRequest } from '../../ui/focusRequest';
import {
  DECISION_SAVE_FAILED,
  PUBLISH_CONFIRM_FAILED,
  PUBLISH_DISCARD_FAILED,
  PUBLISH_PREVIEW_AGAIN_FAILED,
  PUBLISH_PREVIEWED_AGAIN,
  PUBLISH_REFRESH_FAILED,
  REPLY_CONFIRM_FAILED,
  REPLY_DISCARD_FAILED,
  REPLY_REFRESH_FAILED,
  confirmFailure,
} from './decision';
import { initialSelection, isBlank, selectedDraftIds, targetOfDraft, withDraft, type DraftTarget } from './drafts';

// The application's operations the writing side calls, with their answers read.
export interface WritingBackend {
  saveJudgmentDecision: (sessionId: string, findingId: string, disposition: JudgmentDisposition, note?: string) => Promise<ReviewSession>;
  saveNote: (sessionId: string, chapterId: string, body: string, noteId?: string) => Promise<ReviewNote>;
  deleteNote: (noteId: string) => Promise<unknown>;
  saveDraft: (
    sessionId: string,
    chapterId: string,
    body: string,
    path?: string,
    startLine?: number,
    startSide?: DiffSide,
    line?: number,
    side?: DiffSide,
    draftId?: string,
  ) => Promise<ReviewComment>;
  deleteDraftComment: (commentId: string) => Promise<unknown>;
  preparePublish: (sessionId: string, draftIds: string[]) => Promise<PublishPreview>;
  prepareReview: (sessionId: string, draftIds: string[], event: ReviewEvent) => Promise<PublishPreview>;
  confirmPublish: (token: string, digest: string) => Promise<ReviewComment[]>;
  discardPublishPreview: (token: string) => Promise<unknown>;
  prepareThreadReply: (sessionId: string, commentId: number, body: string) => Promise<ThreadReplyPreview>;
  confirmThreadReply: (token: string, digest: string) => Promise<PullRequestReviewComment>;
  discardThreadReplyPreview: (token: string) => Promise<unknown>;
  refreshPullRequestContext: (sessionId: string) => Promise<ReviewSession>;
  getSession: (sessionId: string) => Promise<ReviewSession>;
  startAnalysis: (sessionId: string) => Promise<unknown>;
}

export interface WritingOptions {
  session: ReviewSession;
  // The chapter notes and drafts are saved under.
  chapterId: string;
  backend: WritingBackend;
  onSync: (session: ReviewSession) => void;
  // Replaces one finding's entry of the shell's decision map (null removes it).
  setDecision: (findingId: string, decision: Decision | null) => void;
  // After a confirmed approval: the shell removes the rows, forgets the session, shows the inbox.
  onApproved: () => void;
  // Back to the overview.
  onBack: () => void;
  // Opens a tools tab ("drafts" after a range or a seed).
  openTab: (tab: 'notes' | 'drafts') => void;
  // Opens with the decision dialog shown.
  decisionOpen?: boolean;
}

// Where an action's error is read: in the open publish preview, in the open decision dialog, or
// (without a place, or once that dialog is closed) in the workspace's banner. A judgment
// decision's error is read in the banner; its place lets a later saved decision clear it.
export type ErrorPlace = '' | 'publish' | 'reply' | 'decision' | 'judgment';

export interface ReplyReset {
  rootId: number;
  version: number;
}

export function useReviewWriting(o: WritingOptions) {
  const { session, chapterId, backend, onSync, setDecision, onApproved, onBack, openTab } = o;
  const [failure, setFailure] = useState<{ text: string; place: ErrorPlace }>({ text: '', place: '' });
  const setError = useCallback((text: string, place: ErrorPlace = '') => setFailure({ text, place }), []);
  // A success of one kind of action clears the error that kind left.
  const clearError = useCallback((place: ErrorPlace) => setFailure((f) => (f.place === place ? { text: '', place: '' } : f)), []);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  // The control that started the newest action: the dialog it opens gives the focus back to it.
  const origin = useRef<HTMLElement | null>(null);
  // The note and draft editors: an action that loads or opens one for typing focuses it.
  const noteField = useFocusRequest<HTMLTextAreaElement>();
  const draftField = useFocusRequest<HTMLTextAreaElement>();
  const [noteText, setNoteText] = useState('');
  const [noteId, setNoteId] = useState('');
  const [draftText, setDraftText] = useState('');
  const [draftId, setDraftId] = useState('');
  const [target, setTarget] = useState<DraftTarget | null>(null);
  const [selection, setSelection] = useState<Set<string>>(() => initialSelection(session.comments));
  const [publish, setPublish] = useState<PublishPreview | null>(null);
  const [reply, setReply] = useState<ThreadReplyPreview | null>(null);
  const [decisionOpen, setDecisionOpen] = useState(Boolean(o.decisionOpen));
  const [replyReset, setReplyReset] = useState<ReplyReset>({ rootId: 0, version: 0 });

  // The held previews and whether their confirmation is in flight, for leaving the workspace.
  const held = useRef({ publish: '', publishInFlight: false, reply: '', replyInFlight: false });
  const latest = useRef(session);
  latest.current = session;
  const backendRef = useRef(backend);
  backendRef.current = backend;

  useEffect(() => setSelection(initialSelection(latest.current.comments)), [session.id]);

  // Runs one action at a time; a failure goes to the workspace error with its prefix.
  const run = useCallback(async (action: () => Promise<void>, prefix = '', place: ErrorPlace = '') => {
    if (busyRef.current) return;
    busyRef.current = true;
    const active = document.activeElement;
    origin.current = active instanceof HTMLElement && active !== document.body ? active : null;
    setBusy(true);
    try {
      await action();
    } catch (err) {
      setError(prefix + errorText(err), place);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, []);

  // The reading side's actions run under the same flag and go to the same error banner.
  const runAction = useCallback((action: () => Promise<void>) => void run(action), [run]);

  const withComments = (s: ReviewSession, comments: ReviewComment[]): ReviewSession => ({ ...s, comments });

  // ---- Decisions ----------------------------------------------------------------------------

  // The map changes at once and keeps the new entry when the save fails; like every action, a
  // decision waits for no other to run.
  const recordDecision = useCallback(
    (findingId: string, disposition: 'accepted' | 'unreviewed', note = '') =>
      void run(async () => {
        setDecision(findingId, disposition === 'accepted' ? { disposition, note } : null);
        onSync(await backend.saveJudgmentDecision(session.id, findingId, disposition, note));
        clearError('judgment');
      }, DECISION_SAVE_FAILED, 'judgment'),
    [backend, clearError, onSync, run, session.id, setDecision],
  );

  // ---- Notes --------------------------------------------------------------------------------

  const saveNote = useCallback(() => {
    if (isBlank(noteText)) return;
    void run(async () => {
      const saved = await backend.saveNote(session.id, chapterId, noteText.trim(), noteId || undefined);
      const s = latest.current;
      const notes = s.notes.some((n) => n.id === saved.id) ? s.notes.map((n) => (n.id === saved.id ? saved : n)) : [...s.notes, saved];
      onSync({ ...s, notes });
      setNoteText('');
      setNoteId('');
    });
  }, [backend, chapterId, noteId, noteText, onSync, run, session.id]);

  const editNote = useCallback(
    (note: ReviewNote) => {
      setNoteText(note.body);
      setNoteId(note.id);
      noteField.request();
    },
    [noteField.request],
  );

  const deleteNote = useCallback(
    (id: string) =>
      void run(async () => {
        await backend.deleteNote(id);
        const s = latest.current;
        onSync({ ...s, notes: s.notes.filter((n) => n.id !== id) });
        if (noteId === id) {
          setNoteText('');
          setNoteId('');
        }
      }),
    [backend, noteId, onSync, run],
  );

  // ---- Drafts -------------------------------------------------------------------------------

  // A draft text already being written is kept.
  const seedDraft = useCallback(
    (text: string) => {
      setDraftText((t) => (t === '' ? text : t));
      openTab('drafts');
      draftField.request();
    },
    [draftField.request, openTab],
  );

  // "Add to drafts" of a chapter's question replaces the draft text.
  const addToDrafts = useCallback(
    (text: string) => {
      setDraftText(text);
      openTab('drafts');
      draftField.request();
    },
    [draftField.request, openTab],
  );

  const pickTarget = useCallback(
    (t: DraftTarget) => {
      setTarget(t);
      openTab('drafts');
      draftField.request();
    },
    [draftField.request, openTab],
  );

  const saveDraft = useCallback(() => {
    if (isBlank(draftText)) return;
    void run(async () => {
      const t = target;
      const saved = await backend.saveDraft(
        session.id,
        chapterId,
        draftText.trim(),
        t?.path,
        t?.startLine,
        t?.startSide,
        t?.line,
        t?.side,
        draftId || undefined,
      );
      const s = latest.current;
      const comments = s.comments.some((c) => c.id === saved.id)
        ? s.comments.map((c) => (c.id === saved.id ? saved : c))
        : [...s.comments, saved];
      onSync(withComments(s, comments));
      setSelection((sel) => withDraft(sel, saved.id, true));
      setDraftText('');
      setTarget(null);
      setDraftId('');
    });
  }, [backend, chapterId, draftId, draftText, onSync, run, session.id, target]);

  const editDraft = useCallback(
    (d: ReviewComment) => {
      setDraftText(d.body);
      setDraftId(d.id);
      setTarget(targetOfDraft(d));
      draftField.request();
    },
    [draftField.request],
  );

  const deleteDraft = useCallback(
    (id: string) =>
      void run(async () => {
        await backend.deleteDraftComment(id);
        const s = latest.current;
        onSync(withComments(s, s.comments.filter((c) => c.id !== id)));
        setSelection((sel) => withDraft(sel, id, false));
        if (draftId === id) {
          setDraftText('');
          setDraftId('');
          setTarget(null);
        }
      }),
    [backend, draftId, onSync, run],
  );

  const selectDraft = useCallback((id: string, selected: boolean) => setSelection((sel) => withDraft(sel, id, selected)), []);
  const selectedIds = selectedDraftIds(session.comments, selection);

  // ---- The publish preview --------------------------------------------------------------------

  // A new preview never shows an earlier preview's error.
  const showPublish = (p: PublishPreview) => {
    held.current.publish = p.token;
    clearError('publish');
    setPublish(p);
  };

  const previewDrafts = useCallback(
    () => void run(async () => showPublish(await backend.preparePublish(session.id, selectedIds))),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [backend, run, session.id, selectedIds.join('\n')],
  );

  // "Request changes" and "Approve": a refusal shows in the dialog, which stays open.
  const prepareReview = useCallback(
    (event: 'REQUEST_CHANGES' | 'APPROVE') =>
      void run(
        async () => {
          showPublish(await backend.prepareReview(session.id, selectedIds, event));
          clearError('decision');
          setDecisionOpen(false);
        },
        '',
        'decision',
      ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [backend, run, session.id, selectedIds.join('\n')],
  );

  const discardPublish = useCallback(() => {
    const p = publish;
    if (!p) return;
    void run(async () => {
      await backend.discardPublishPreview(p.token);
      held.current.publish = '';
      setPublish(null);
    }, PUBLISH_DISCARD_FAILED);
  }, [backend, publish, run]);

  const closePublish = () => {
    held.current.publish = '';
    setPublish(null);
  };

  // GitHub did not publish the review (its drafts are free again), or the preview's token is
  // spent: a fresh preview of the same drafts and event replaces it, with the application's
  // words, so that one explicit confirmation sends it. Nothing is sent without that confirmation.
  const previewAgain = async (p: PublishPreview, said: string) => {
    const ids = p.items.map((item) => item.draftId);
    const s = latest.current;
    try {
      const fresh =
        p.event === 'COMMENT' ? await backend.preparePublish(s.id, ids) : await backend.prepareReview(s.id, ids, p.event);
      showPublish(fresh);
      setError(`${said}. ${PUBLISH_PREVIEWED_AGAIN}`, 'publish');
    } catch (err) {
      closePublish();
      setError(`${said}. ${PUBLISH_PREVIEW_AGAIN_FAILED}${errorText(err)}`);
    }
  };

  // An earlier confirmation published part of the review: the preview is spent, the application's
  // words say what was not sent, and the session is read again to show what is published.
  const showSettled = async (said: string) => {
    closePublish();
    setError(said);
    try {
      onSync(await backend.getSession(latest.current.id));
    } catch (err) {
      setError(`${said}. ${PUBLISH_REFRESH_FAILED}${errorText(err)}`);
    }
  };

  // A failed confirmation whose outcome is not known here keeps the preview; confirming again
  // takes the application's recovery.
  const confirmPublish = useCallback(() => {
    const p = publish;
    if (!p) return;
    void run(async () => {
      held.current.publishInFlight = true;
      let published: ReviewComment[];
      try {
        published = await backend.confirmPublish(p.token, p.digest);
      } catch (err) {
        held.current.publishInFlight = false;
        const said = errorText(err);
        const failure = confirmFailure(said);
        if (failure === 'again') await previewAgain(p, said);
        else if (failure === 'settled') await showSettled(said);
        else setError(PUBLISH_CONFIRM_FAILED + said, 'publish');
        return;
      } finally {
        held.current.publishInFlight = false;
      }
      clearError('publish');
      held.current.publish = '';
      const byId = new Map(published.map((c) => [c.id, c]));
      const s = latest.current;
      onSync(withComments(s, s.comments.map((c) => byId.get(c.id) ?? c)));
      setPublish(null);
      setSelection(new Set());
      if (p.event === 'APPROVE') {
        onApproved();
        return;
      }
      try {
        onSync(await backend.refreshPullRequestContext(s.id));
      } catch (err) {
        setError(PUBLISH_REFRESH_FAILED + errorText(err));
      }
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [backend, clearError, onApproved, onSync, publish, run, setError]);

  // ---- Thread replies -------------------------------------------------------------------------

  const prepareReply = useCallback(
    (root: { id: number }, body: string) =>
      run(async () => {
        const r = await backend.prepareThreadReply(session.id, root.id, body.trim());
        held.current.reply = r.token;
        setReply(r);
      }),
    [backend, run, session.id],
  );

  const discardReply = useCallback(() => {
    const r = reply;
    if (!r) return;
    void run(async () => {
      await backend.discardThreadReplyPreview(r.token);
      held.current.reply = '';
      setReply(null);
    }, REPLY_DISCARD_FAILED);
  }, [backend, reply, run]);

  // A failed confirmation closes the preview: the reviewer checks the thread on GitHub first.
  const confirmReply = useCallback(() => {
    const r = reply;
    if (!r) return;
    void run(async () => {
      held.current.replyInFlight = true;
      let comment: PullRequestReviewComment;
      try {
        comment = await backend.confirmThreadReply(r.token, r.digest);
      } catch (err) {
        held.current.reply = '';
        setReply(null);
        setError(REPLY_CONFIRM_FAILED + errorText(err), 'reply');
        return;
      } finally {
        held.current.replyInFlight = false;
      }
      clearError('reply');
      held.current.reply = '';
      const s = latest.current;
      onSync({ ...s, pullRequest: { ...s.pullRequest, reviewComments: [...s.pullRequest.reviewComments, comment] } });
      setReply(null);
      setReplyReset((v) => ({ rootId: r.rootCommentId, version: v.version + 1 }));
      try {
        onSync(await backend.refreshPullRequestContext(s.id));
      } catch (err) {
        setError(REPLY_REFRESH_FAILED + errorText(err));
      }
    });
  }, [backend, clearError, onSync, reply, run, setError]);

  // ---- The decision dialog ------------------------------------------------------------------

  const reanalyze = useCallback(
    () =>
      void run(async () => {
        const s = latest.current;
        await backend.startAnalysis(s.id);
        onSync({ ...s, analysisStatus: 'queued', pullRequest: { ...s.pullRequest, analysisStatus: 'queued' } });
        setDecisionOpen(false);
        onBack();
      }),
    [backend, onBack, onSync, run],
  );

  // Leaving discards every preview not being confirmed, ignoring failures.
  useEffect(
    () => () => {
      const h = held.current;
      if (h.publish && !h.publishInFlight) void backendRef.current.discardPublishPreview(h.publish).catch(() => {});
      if (h.reply && !h.replyInFlight) void backendRef.current.discardThreadReplyPreview(h.reply).catch(() => {});
    },
    [],
  );

  return {
    error: failure.text,
    errorPlace: failure.place,
    setError,
    origin,
    busy,
    runAction,
    recordDecision,
    note: {
      fieldRef: noteField.ref,
      text: noteText,
      setText: setNoteText,
      editingId: noteId,
      save: saveNote,
      edit: editNote,
      remove: deleteNote,
    },
    draft: {
      fieldRef: draftField.ref,
      text: draftText,
      setText: setDraftText,
      editingId: draftId,
      target,
      setTarget,
      pickTarget,
      seed: seedDraft,
      addToDrafts,
      save: saveDraft,
      edit: editDraft,
      remove: deleteDraft,
    },
    selection,
    selectedIds,
    selectDraft,
    previewDrafts,
    prepareReview,
    publish: { preview: publish, discard: discardPublish, confirm: confirmPublish },
    reply: { preview: reply, prepare: prepareReply, discard: discardReply, confirm: confirmReply, reset: replyReset },
    decision: { open: decisionOpen, setOpen: setDecisionOpen, reanalyze },
  };
}

export type ReviewWriting = ReturnType<typeof useReviewWriting>;
