import type { SoftwareUpdateStatus } from '../backend/records';
import { Dialog } from '../ui/Dialog';
import { installDialogTexts } from './updates';

export interface InstallDialogProps {
  status: SoftwareUpdateStatus;
  onCancel: () => void;
  onConfirm: () => void;
}

export function InstallDialog({ status, onCancel, onConfirm }: InstallDialogProps) {
  const texts = installDialogTexts(status);
  return (
    <Dialog label={texts.title} onCancel={onCancel} className="install-dialog">
      <h2>{texts.title}</h2>
      <p>{texts.lead}</p>
      <p>{texts.restart}</p>
      <div className="dialog-actions">
        <button type="button" className="button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="button button-primary" onClick={onConfirm}>
          {texts.confirm}
        </button>
      </div>
    </Dialog>
  );
}
