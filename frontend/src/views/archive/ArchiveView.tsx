// The frame's place for the archive view. Views read the shell's state and actions through
// useShell() (root/shell.tsx); this one renders nothing.
export function ArchiveView(): null {
  return null;
}
