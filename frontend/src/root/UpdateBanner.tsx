import { Download } from 'lucide-react';

import type { SoftwareUpdateStatus } from '../backend/records';
import { openReleaseNotesLink } from '../links';
import { bannerTexts } from './updates';

export interface UpdateBannerProps {
  status: SoftwareUpdateStatus;
  busy: boolean;
  onLater: () => void;
  onInstall: () => void;
}

// An offered release under the header.
export function UpdateBanner({ status, busy, onLater, onInstall }: UpdateBannerProps) {
  const texts = bannerTexts(status);
  const notes = status.release?.releaseNotesUrl ?? '';
  return (
    <section className="update-banner" aria-label="Software update">
      <Download size={18} aria-hidden="true" />
      <div className="update-banner-body">
        <strong>{texts.title}</strong>
        <p>{texts.detail}</p>
      </div>
      {notes && (
        <button type="button" className="button button-ghost" onClick={() => void openReleaseNotesLink(notes).catch(() => {})}>
          Release notes
        </button>
      )}
      <button type="button" className="button" onClick={onLater} disabled={busy}>
        Later
      </button>
      <button type="button" className="button button-primary" onClick={onInstall} disabled={busy}>
        {texts.install}
      </button>
    </section>
  );
}
