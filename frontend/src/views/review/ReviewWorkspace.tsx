// The frame's place for the review workspace. Views read the shell's state and actions through
// useShell() (root/shell.tsx); this one renders nothing.
export function ReviewWorkspace(): null {
  return null;
}
