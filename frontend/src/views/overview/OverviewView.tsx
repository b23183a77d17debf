// The frame's place for the pull-request overview. Views read the shell's state and actions through
// useShell() (root/shell.tsx); this one renders nothing.
export function OverviewView(): null {
  return null;
}
