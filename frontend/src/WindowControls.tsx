import { minimiseWindow, quitApplication, toggleMaximiseWindow } from './shell/runtime';

// The page's own window controls, in place of the window's hidden buttons.
export function WindowControls() {
  const ignore = () => {};
  return (
    <div className="window-controls">
      <button type="button" className="window-control close" title="Close" aria-label="Close"
        onClick={() => quitApplication().catch(ignore)} />
      <button type="button" className="window-control minimise" title="Minimize" aria-label="Minimize"
        onClick={() => minimiseWindow().catch(ignore)} />
      <button type="button" className="window-control zoom" title="Zoom" aria-label="Zoom"
        onClick={() => toggleMaximiseWindow().catch(ignore)} />
    </div>
  );
}

const INTERACTIVE = 'button, a, input, textarea, select, label';

// Double-clicking a header anywhere but on a control toggles the window between maximised and
// normal.
export function onHeaderDoubleClick(event: React.MouseEvent<HTMLElement>) {
  const target = event.target as HTMLElement | null;
  if (target && target.closest(INTERACTIVE)) return;
  toggleMaximiseWindow().catch(() => {});
}
