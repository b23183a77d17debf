// The writing side's operations over the backend facade, each answer read into its record.
import type { Backend } from '../../backend/facade';
import {
  readPublishPreview,
  readPullRequestReviewComment,
  readReviewComment,
  readReviewNote,
  readReviewSession,
  readThreadReplyPreview,
} from '../../backend/records';
import type { WritingBackend } from './useReviewWriting';

export function writingBackend(b: Backend): WritingBackend {
  return {
    saveJudgmentDecision: async (...a) => readReviewSession(await b.saveJudgmentDecision(...a)),
    saveNote: async (...a) => readReviewNote(await b.saveNote(...a)),
    deleteNote: (id) => b.deleteNote(id),
    saveDraft: async (...a) => readReviewComment(await b.saveDraft(...a)),
    deleteDraftComment: (id) => b.deleteDraftComment(id),
    preparePublish: async (...a) => readPublishPreview(await b.preparePublish(...a)),
    prepareReview: async (...a) => readPublishPreview(await b.prepareReview(...a)),
    confirmPublish: async (...a) => {
      const list = await b.confirmPublish(...a);
      return (Array.isArray(list) ? list : []).map((c) => readReviewComment(c));
    },
    discardPublishPreview: (token) => b.discardPublishPreview(token),
    prepareThreadReply: async (...a) => readThreadReplyPreview(await b.prepareThreadReply(...a)),
    confirmThreadReply: async (...a) => readPullRequestReviewComment(await b.confirmThreadReply(...a)),
    discardThreadReplyPreview: (token) => b.discardThreadReplyPreview(token),
    refreshPullRequestContext: async (id) => readReviewSession(await b.refreshPullRequestContext(id)),
    startAnalysis: (id) => b.startAnalysis(id),
  };
}
