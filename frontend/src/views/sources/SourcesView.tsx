// The frame's place for the sources view. Views read the shell's state and actions through
// useShell() (root/shell.tsx); this one renders nothing.
export function SourcesView(): null {
  return null;
}
