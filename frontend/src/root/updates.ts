// The update banner and the install dialog, from the update status.
import type { SoftwareUpdateStatus } from '../backend/records';

// The banner shows for an offered release ("available" or "ready") unless the reviewer put
// off that build with "Later".
export function bannerDue(status: SoftwareUpdateStatus | null, dismissedBuild: string): boolean {
  if (!status || !status.release) return false;
  if (status.state !== 'available' && status.state !== 'ready') return false;
  return status.release.build !== dismissedBuild;
}

export interface BannerTexts {
  title: string;
  detail: string;
  install: string;
}

export function bannerTexts(status: SoftwareUpdateStatus): BannerTexts {
  const ready = status.state === 'ready';
  const version = status.release?.version ?? '';
  return {
    title: ready ? `Tamberlow ${version} is ready` : `Tamberlow ${version} is available`,
    detail: `${ready ? 'Restart Tamberlow to finish updating.' : 'Install when you are ready.'} Your local review state is preserved.`,
    install: ready ? 'Install and restart…' : 'Install update…',
  };
}

export interface InstallDialogTexts {
  title: string;
  lead: string;
  restart: string;
  confirm: string;
}

export function installDialogTexts(status: SoftwareUpdateStatus): InstallDialogTexts {
  const ready = status.state === 'ready';
  return {
    title: `Install Tamberlow ${status.release?.version ?? ''}?`,
    lead: ready ? 'The update is downloaded and ready.' : 'Tamberlow will download the signed update.',
    restart: 'Tamberlow will close and reopen to finish the update.',
    confirm: ready ? 'Install and restart' : 'Install update',
  };
}

// After the menu's "Check for Updates…", a check is started only when none is running or
// offered.
export function checkAfterMenu(status: SoftwareUpdateStatus): boolean {
  return status.state === 'idle' || status.state === 'failed';
}
